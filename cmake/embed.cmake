# Writes one source file that compiles each web/ file into the program.
# Called with -DOUT=<file.cc> -DDIR=<web folder> -DFILES=<names;...>.
#
# The bytes come in through the assembler's .incbin, so a large library costs
# the compiler nothing. Each file's SHA-256 is written beside it: the
# generated source changes whenever a file does, which is what a compiler
# cache looks at (it never reads the included files).
set(asm "")
set(decls "")
set(table "")
set(i 0)
foreach(name ${FILES})
  set(path "${DIR}/${name}")
  file(SHA256 "${path}" sum)
  string(REPLACE "\\" "\\\\\\\\" quoted "${path}")
  string(REPLACE "\"" "\\\\\\\"" quoted "${quoted}")
  string(APPEND asm "    \"quirelle_web_${i}:\\n\"\n"
                    "    \".incbin \\\"${quoted}\\\"\\n\"  // sha256 ${sum}\n"
                    "    \"quirelle_web_${i}_end:\\n\"\n")
  string(APPEND decls "extern \"C\" const char quirelle_web_${i}[], quirelle_web_${i}_end[];\n")
  string(APPEND table "      {\"${name}\", bytes(quirelle_web_${i}, quirelle_web_${i}_end)},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(body "// Generated from web/ at build time; edit the files there.
#include \"web_files.h\"

asm(\".pushsection .rodata\\n\"
${asm}    \".popsection\\n\");

${decls}
namespace quirelle {
namespace {

std::string_view bytes(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace

std::span<const WebFile> WebFiles() {
  static const WebFile kFiles[] = {
${table}  };
  return kFiles;
}

}  // namespace quirelle
")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
