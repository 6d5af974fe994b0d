# Every static library of the project is checked after it is built: a strong
# symbol defined by two of its objects fails the build (the linker would
# otherwise pick one by archive order). Call velk_forbid_duplicate_symbols()
# once, after every directory was added; libraries added later anywhere in
# the tree are found the same way.

function(velk_static_libraries_below dir out)
  set(found)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    velk_static_libraries_below("${subdirectory}" below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(velk_forbid_duplicate_symbols)
  set(script ${CMAKE_SOURCE_DIR}/cmake/check-duplicate-symbols.sh)
  velk_static_libraries_below("${CMAKE_SOURCE_DIR}" libraries)
  set(stamps)
  foreach(library IN LISTS libraries)
    set(stamp ${CMAKE_BINARY_DIR}/symbol-checks/${library}.checked)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/symbol-checks
      COMMAND ${script} ${CMAKE_NM} $<TARGET_FILE:${library}> ${stamp}
      DEPENDS ${library} ${script}
      COMMENT "Checking ${library} for symbols defined twice"
      VERBATIM)
    list(APPEND stamps ${stamp})
  endforeach()
  add_custom_target(velk_duplicate_symbols ALL DEPENDS ${stamps})
endfunction()
