# A small packed multi-fix for the rehearsal tests: two hotfixes of one product
# (HF-ONE installs, HF-TWO asks for a reboot that can be postponed), their
# archives, and hotfix.xml as the packer writes it (SHA-256 hashes), its archives named from the
# controller's folder (%MODULE_PATH%), so that a copy of the folder works.
#   make_multifix <folder>
make_multifix() {
  local dir=$1
  mkdir -p "$dir"
  printf 'KITRUN-ARCHIVE 1\r\nid=HF-ONE\r\noid=1.3.6.1.4.1.7193.40.1\r\nresult=0\r\n' > "$dir/one.jar"
  printf 'KITRUN-ARCHIVE 1\r\nid=HF-TWO\r\noid=1.3.6.1.4.1.7193.40.1\r\nresult=15\r\n' > "$dir/two.jar"
  entry() {
    printf '<HF%s>\r\n<Index>%s</Index>\r\n<Id>%s</Id>\r\n<Hash>sha256:%s</Hash>\r\n<OID>1.3.6.1.4.1.7193.40.1</OID>\r\n' \
      "$1" "$1" "$2" "$(sha256sum "$dir/$4" | cut -c1-64)"
    printf '<VerMin>1.0</VerMin>\r\n<VerMax>1.9</VerMax>\r\n<Reboot>0</Reboot>\r\n<FilePath>%s</FilePath>\r\n</HF%s>\r\n' \
      "$3" "$1"
  }
  {
    printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<setup>\r\n'
    entry 0 HF-ONE '%MODULE_PATH%\one.jar' one.jar
    entry 1 HF-TWO '%MODULE_PATH%\two.jar' two.jar
    printf '<hotfix>\r\n<content>HF0, HF1</content>\r\n<Version>8.3.120</Version>\r\n<Id>rehearse-test-1</Id>\r\n'
    printf '<DebugLevel>1</DebugLevel>\r\n</hotfix>\r\n</setup>\r\n'
  } > "$dir/hotfix.xml"
}
