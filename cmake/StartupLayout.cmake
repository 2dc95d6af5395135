# Every function in a section of its own, linked by lld, so a program can lay its start-up code out together:
# the start then maps the few hundred kilobytes of code it runs, not the megabytes between them.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-ffunction-sections>)
add_link_options(-fuse-ld=lld)

# The functions the program runs from its start to the painted sign-in screen, written by bench/startup_order.py.
# A name the program no longer has is passed over; a function not in the list keeps its usual place.
set(KALVENOR_STARTUP_ORDER ${PROJECT_SOURCE_DIR}/src/shell/startup-order.txt)

function(kalvenor_startup_layout target)
  target_link_options(${target} PRIVATE -Wl,--symbol-ordering-file=${KALVENOR_STARTUP_ORDER}
                      -Wl,--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KALVENOR_STARTUP_ORDER})
endfunction()
