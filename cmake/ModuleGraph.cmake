# The modules as the build defines them, for scripts/module-graph, which
# writes the README's map of the modules and the dependency graph in
# docs/contributing.md from it (and a test checks that both are as written).
#
#   ipu_write_module_graph(OUTPUT <file> PRODUCT_DIRS <dir>... STAND_IN_DIRS <dir>...)
#
# Call it once every directory has been added. One line per module, in the
# order of the lists, fields separated by tabs:
#   folder  product|stand-in  library  dependencies (folders, comma-separated)  summary
# A module's dependencies are the modules whose libraries its library links,
# directly, publicly or privately; other libraries (fmt, libelf, test
# support) are not modules and are left out.

function(ipu_write_module_graph)
  cmake_parse_arguments(ARG "" "OUTPUT" "PRODUCT_DIRS;STAND_IN_DIRS" ${ARGN})
  set(dirs ${ARG_PRODUCT_DIRS} ${ARG_STAND_IN_DIRS})
  # The module of each library.
  foreach(dir IN LISTS dirs)
    get_property(library DIRECTORY ${dir} PROPERTY IPU_MODULE_LIBRARY)
    if(NOT library)
      message(FATAL_ERROR "${dir} is listed as a module but defines no ipu_library")
    endif()
    set(module_of_${library} ${dir})
  endforeach()

  set(lines "")
  foreach(dir IN LISTS dirs)
    get_property(library DIRECTORY ${dir} PROPERTY IPU_MODULE_LIBRARY)
    get_property(summary DIRECTORY ${dir} PROPERTY IPU_MODULE_SUMMARY)
    if(dir IN_LIST ARG_PRODUCT_DIRS)
      set(kind product)
    else()
      set(kind stand-in)
    endif()
    get_target_property(links ${library} LINK_LIBRARIES)
    if(NOT links)
      set(links "")
    endif()
    # $<LINK_ONLY:x> and the like give x.
    string(REGEX REPLACE "\\$<[A-Za-z_]+:([^>]*)>" "\\1" links "${links}")
    set(depends "")
    foreach(item IN LISTS links)
      if(NOT TARGET ${item})
        continue()
      endif()
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
      if(DEFINED module_of_${item} AND NOT module_of_${item} STREQUAL dir)
        list(APPEND depends ${module_of_${item}})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES depends)
    list(JOIN depends "," depends)
    string(APPEND lines "${dir}\t${kind}\t${library}\t${depends}\t${summary}\n")
  endforeach()
  file(WRITE ${ARG_OUTPUT} "${lines}")
endfunction()
