# Writes the dynamic list of the program's symbols a module calls: every
# symbol of ours (namespace tulvo) it leaves undefined. Run as
#   cmake -DNM=nm -DMODULE=module.so -DOUT=list -P module_exports.cmake
# The list is rewritten only when it changes, so the program is relinked
# only then.
execute_process(COMMAND ${NM} -D --undefined-only --format=just-symbols ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" symbols "${symbols}")
set(text "{\n")
foreach(symbol IN LISTS symbols)
  if(symbol MATCHES "5tulvo")
    string(APPEND text "  ${symbol};\n")
  endif()
endforeach()
string(APPEND text "};\n")
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
