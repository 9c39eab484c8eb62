// The Hash that Add stores for a hotfix archive (the Jar file): a verified
// hash given on the command line is checked against the Jar, the word
// "sha256" alone has it computed, any other text is stored as it is.
#pragma once
#include <string>

// The word that asks Add to compute the Jar's hash (/Hash:sha256).
inline constexpr char kComputeHashWord[] = "sha256";

// The Hash to store for the Jar at `jarPath`, given the /Hash value. False
// when the Jar cannot be read or does not match a verified hash; the reason
// is printed. A Jar that was hashed is named in a printed line with its hash.
bool HashToStoreForJar(const std::string& jarPath, const std::string& given, std::string& stored);
