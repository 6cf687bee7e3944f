# qmr_embed_files(OUTPUT <file.cc> NAMESPACE <ns> FUNCTION <name> FILES <abs paths...>)
# generates a source file that defines `base::EmbeddedDir ns::name()` holding the files'
# bytes, named by their file names and listed in name order. It is regenerated whenever
# one of the files changes.
set(QMR_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_script.cmake)

function(qmr_embed_files)
  cmake_parse_arguments(E "" "OUTPUT;NAMESPACE;FUNCTION" "FILES" ${ARGN})
  list(SORT E_FILES)
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${E_OUTPUT} -DNAMESPACE=${E_NAMESPACE} -DFUNCTION=${E_FUNCTION}
            "-DFILES=${files_arg}" -P ${QMR_EMBED_SCRIPT}
    DEPENDS ${E_FILES} ${QMR_EMBED_SCRIPT}
    COMMENT "Embedding ${E_FUNCTION} files"
    VERBATIM)
endfunction()
