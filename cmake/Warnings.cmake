# Our own code builds warning-free with -Wall -Wextra.
function(kalvenor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A static library of one core module: kalvenor_module(NAME SOURCES ... LIBS ...).
function(kalvenor_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(kalvenor_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kalvenor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kalvenor_${name} PUBLIC ${ARG_LIBS})
  kalvenor_warnings(kalvenor_${name})
endfunction()
