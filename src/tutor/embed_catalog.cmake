# Writes a C++ source defining tutor::EMBEDDED and tutor::EMBEDDED_TABIYAS
# from the catalogue's TOML files. Run by the build with -DOUT, -DSTRUCTURES_DIR,
# -DTABIYAS_DIR and -DTABIYA_NAMES (a list, in catalogue order).

function(append_files var array_name files)
  set(text "${${var}}")
  string(APPEND text "constexpr EmbeddedFile ${array_name}[] = {\n")
  foreach(file ${files})
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "tutor catalogue file missing: ${file}")
    endif()
    get_filename_component(name "${file}" NAME)
    file(READ "${file}" content)
    string(FIND "${content}" ")toml\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${file} contains the literal delimiter )toml\"")
    endif()
    string(APPEND text "    {\"${name}\", R\"toml(${content})toml\"},\n")
  endforeach()
  string(APPEND text "};\n\n")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

file(GLOB structures "${STRUCTURES_DIR}/*.toml")
list(SORT structures COMPARE STRING)  # one folder: the order of the file names' bytes
set(tabiyas "")
foreach(name ${TABIYA_NAMES})
  list(APPEND tabiyas "${TABIYAS_DIR}/${name}.toml")
endforeach()

set(out "// Generated from the tutor's catalogue files; do not edit.\n")
string(APPEND out "#include \"tutor/embedded.h\"\n\nnamespace tutor {\nnamespace {\n\n")
append_files(out kStructures "${structures}")
append_files(out kTabiyas "${tabiyas}")
string(APPEND out "}  // namespace\n\n")
string(APPEND out "const std::span<const EmbeddedFile> EMBEDDED{kStructures};\n")
string(APPEND out "const std::span<const EmbeddedFile> EMBEDDED_TABIYAS{kTabiyas};\n\n")
string(APPEND out "}  // namespace tutor\n")

# Through a temporary file, so unchanged texts never force a recompile.
file(WRITE "${OUT}.tmp" "${out}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
