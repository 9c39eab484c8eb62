// The XML document under the multi-fix description: the few document
// operations the program needs, over pugixml.
//
// The file is UTF-8 (taken byte for byte, a UTF-8 byte-order mark kept) or
// UTF-16LE with the byte-order mark FF FE, which is converted to UTF-8 for the
// document and written back as UTF-16LE. What the program did not set (texts
// with their references, attributes, comments, white space) is written back
// as it was read, so that its meaning stays; a document that a save could not
// keep so is not saved (SaveRefusal). New elements go on lines of their own
// ending in CR LF, without indentation.
//
// The position follows the manner of a markup cursor: a parent level (the
// document, or an element), and a current element at that level (or none).
#pragma once
#include <pugixml.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class CMarkupSTL {
 public:
  CMarkupSTL();
  virtual ~CMarkupSTL();
  CMarkupSTL(const CMarkupSTL&) = delete;
  CMarkupSTL& operator=(const CMarkupSTL&) = delete;

  // Reads and parses the whole file. False when it cannot be opened or read,
  // is not a disk file (a device such as COM1 or AUX, a pipe), is empty, is
  // in an encoding that is not read, is not well-formed, or has no (or more
  // than one) root element; the document is empty then, and LoadFailure
  // says why. The position is reset either way.
  bool LoadFile(const std::string& path);
  // Why the last LoadFile failed, in the system's words ("start-end tags
  // mismatch at byte 30", "Access is denied. (error 5)"), with the byte of
  // the file where a text stops being XML; empty after one that succeeded.
  const std::string& LoadFailure() const { return loadFailure_; }
  // Writes the whole document, replacing the file through WriteFileReplacing,
  // so that the file is always either the old or the new document. False
  // when it cannot be created, written or replaced, or when SaveRefusal
  // gives a reason (written to the trace log).
  bool SaveFile(const std::string& path) const;
  // The document as SaveFile writes it (without conversion to UTF-16).
  std::string GetDoc() const;
  // Empties the document.
  void ClearDoc();
  // True when the document was read from a UTF-16LE file.
  bool IsUtf16() const { return utf16_; }
  // Why a save could not write the loaded document back unchanged, in the
  // system's words ("it declares entities"); empty when it can.
  std::string SaveRefusal() const;

  // Back to the document level: no parent, no current element.
  void ResetPosition();
  // "/setup/hotfix/content": the root must be named by the first piece, each
  // further piece selects the first child element of that name (no
  // backtracking). The element found becomes the current element.
  bool FindElementByPath(const std::string& path);
  // The first element of that name after the current element at the current
  // level (all of them when there is none); at the document level only the
  // root element. Unchanged position on failure.
  bool FindChildElement(const std::string& name);
  // The child elements of the element at the path, each name with the first
  // element of that name, from one walk of its children (FindElementByPath of
  // the path and one more piece finds the same element); empty when there is
  // no element at the path. The position is left at that element.
  std::unordered_map<std::string, pugi::xml_node> ChildElementsAt(const std::string& path);
  // The current element becomes the parent level, with no current element.
  bool EnterElement();
  // Text of the current element, entities decoded, CDATA unchanged; empty when
  // it has child elements, is empty, or there is no current element.
  std::string GetElementText() const;
  // GetElementText of the given element (a null node: empty).
  static std::string ElementText(const pugi::xml_node& element);
  // For each name the first child element of `element` with that name (a
  // null node when there is none), from one walk of its children: what
  // FindElementByPath of the name finds from that element's level.
  static std::vector<pugi::xml_node> FirstChildElementsNamed(const pugi::xml_node& element,
                                                             const std::vector<const char*>& names);
  // Replaces the content of the current element by the text ("<", "&", ">"
  // escaped, CR as &#xD;). False when there is no current element or it has
  // child elements.
  bool SetElementText(const std::string& text);
  // Appends a new element as the last child of the parent level, with start
  // and end tag and the text, or (text null) as an empty element. It becomes
  // the current element. False at the document level when a root exists, and
  // for a name that is not an XML name.
  bool AddChildElement(const std::string& name, const std::string* text);

  // True when an element is current.
  bool HasCurrentElement() const { return static_cast<bool>(current_); }
  // The current element (a null node when there is none).
  pugi::xml_node CurrentElement() const { return current_; }

 private:
  // The text that the document was parsed from (it points into it). Its
  // memory is kept for the next load, unless it grew large.
  struct Text {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t capacity = 0;
    // Room for at least `bytes`, the content kept; false when out of memory.
    bool Reserve(size_t bytes);
  };
  bool ReadFileText(const std::string& path);
  bool DecodeText();
  bool Parse();
  bool QuoteAttributes();
  // Keeps the reason of a failed load; false.
  bool Failed(std::string reason);
  // " at byte N": the byte of the file that a place in the text (UTF-8, as
  // parsed) comes from; empty for a place that is not known (below 0).
  std::string At(ptrdiff_t textOffset) const;

  pugi::xml_document doc_;
  Text text_;
  bool utf16_ = false;
  bool utf16Text_ = false;  // the text being loaded was converted from UTF-16LE
  bool utf8Bom_ = false;
  bool hasNul_ = false;     // the text read held a NUL byte
  pugi::xml_node parent_;   // the document node at the document level
  pugi::xml_node current_;  // null: no current element
  std::string loadFailure_;
};

// The system's message for an error code (FormatMessage), followed by the
// code: "Access is denied. (error 5)"; "error N" alone when the system has
// no message for it.
std::string SystemErrorText(unsigned long error);

// Replaces (or creates) a file with the bytes: they are written into a
// temporary file in the same folder, which gets the access list, attributes
// and creation time of the file and is then renamed over it (MoveFileExA with
// replace and write-through; tried again for a few seconds while a reader
// holds the file open without FILE_SHARE_DELETE). False, with the file
// untouched, on any failure; a read-only file is not replaced. Temporary
// files that earlier saves of the file left behind are removed first: the
// caller holds the file's lock, so no other save of it is under way.
bool WriteFileReplacing(const std::string& path, const std::string& bytes);

// The temporary file of a save of `path` by one writer: beside it, its name
// followed by ".~" and twelve hex digits (process id and a count) and ".tmp".
std::string SaveTemporaryPath(const std::string& path, unsigned long processId, unsigned count);
