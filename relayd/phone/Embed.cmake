# cmake -DOUT=file.cpp -DDIR=phone-dir -P Embed.cmake: the phone web app's files as one table
# of byte arrays in the relayd binary, so it serves them without finding files at run time.
set(files index.html imageHeader.js app.js app.css manifest.webmanifest sw.js seal.js
    icons/icon-192.png icons/icon-512.png icons/icon-maskable-512.png
    # What seal.js imports where the page has no WebCrypto (scripts/vendor-phone-crypto).
    vendor/noble-ciphers/aes.js vendor/noble-ciphers/_polyval.js vendor/noble-ciphers/utils.js
    vendor/noble-hashes/hkdf.js vendor/noble-hashes/hmac.js vendor/noble-hashes/sha2.js
    vendor/noble-hashes/_md.js vendor/noble-hashes/_u64.js vendor/noble-hashes/utils.js)
set(body "// Generated from relayd/phone by Embed.cmake; do not edit.\n")
string(APPEND body "#include \"relayd/PhoneAssets.h\"\n\nnamespace fernpaste::relayd {\n\nnamespace {\n")
set(index 0)
set(table "")
foreach(file IN LISTS files)
    file(READ "${DIR}/${file}" hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND body "constexpr char file${index}[] = {${bytes} 0};\n")
    string(APPEND table "    {\"/${file}\", std::string_view(file${index}, ${size})},\n")
    math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "\n} // namespace\n\nconst std::vector<PhoneFile>& phoneFiles() {\n")
string(APPEND body "    static const std::vector<PhoneFile> files = {\n${table}    };\n    return files;\n}\n")
string(APPEND body "\n} // namespace fernpaste::relayd\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
