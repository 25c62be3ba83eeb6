# breakcheck has to build on a machine with a real card and a vendor SDK,
# where the stand-ins (the simulated card, the substitute SDK and their tools)
# do not exist. So no product target may link a stand-in target, directly or
# through another target, have a stand-in directory on its include path, or
# compile a file that includes a stand-in header.
#
#   ipu_check_product_boundary(PRODUCT_DIRS <dir>... STAND_IN_DIRS <dir>...
#                              [SCAN_LIST <file>])
#
# Call it once every directory has been added. Every target defined under a
# product directory is product code, except test code: a target whose
# sources (or, having none, whose include directories) all lie under its
# module's tests/ directory. Tests, test support, benchmarks and fuzz
# targets may use the stand-ins. A stand-in target is any target defined under
# a stand-in directory. A stand-in header is one included by a directory its
# targets export (<ipu_sim/...>), by the stand-in directory's own name, or by
# a relative path that leads into a stand-in directory. Any breach fails the
# configure step with one line per breach.
#
# The configure step sees the link graph whole, but a source edited later
# could include a stand-in header without CMake running again; SCAN_LIST
# writes the files and names of the include scan to <file>, and
#   cmake -DSCAN_LIST=<file> -P ProductBoundary.cmake
# repeats that scan on the files as they are then (a test does).

# The script mode starts with no policies set; include() scopes this setting
# to this file.
cmake_policy(VERSION 3.25)

# Whether `path` lies in one of `dirs`.
function(_ipu_boundary_in_dirs path dirs out)
  foreach(dir IN LISTS dirs)
    cmake_path(IS_PREFIX dir "${path}" NORMALIZE inside)
    if(inside)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# The plain names in a list of link items or include directories, with
# generator expressions taken apart ($<LINK_ONLY:x> gives x).
function(_ipu_boundary_plain_items items out)
  string(REGEX REPLACE "\\$<([A-Za-z_]+:)?" ";" items "${items}")
  string(REPLACE ">:" ";" items "${items}")
  string(REPLACE ">" ";" items "${items}")
  string(REPLACE "," ";" items "${items}")
  list(REMOVE_ITEM items "")
  set(${out} ${items} PARENT_SCOPE)
endfunction()

# Every build-system target defined in `dir` and the directories below it.
function(_ipu_boundary_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _ipu_boundary_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The absolute paths of a target's sources that exist in the source tree.
function(_ipu_boundary_sources target out)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(paths "")
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    if(EXISTS ${path})
      list(APPEND paths ${path})
    endif()
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# A target's own PROPERTY (which an interface library has none of) and its
# exported INTERFACE_PROPERTY, generator expressions stripped.
function(_ipu_boundary_own_and_exported target property out)
  get_target_property(type ${target} TYPE)
  set(items "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(own ${target} ${property})
    if(own)
      list(APPEND items ${own})
    endif()
  endif()
  get_target_property(exported ${target} INTERFACE_${property})
  if(exported)
    list(APPEND items ${exported})
  endif()
  _ipu_boundary_plain_items("${items}" items)
  set(${out} ${items} PARENT_SCOPE)
endfunction()

# A target's own and exported include directories.
function(_ipu_boundary_include_dirs target out)
  _ipu_boundary_own_and_exported(${target} INCLUDE_DIRECTORIES dirs)
  list(FILTER dirs INCLUDE REGEX "^/")
  list(REMOVE_DUPLICATES dirs)
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# Whether a target of a product directory is test code: all its sources (or,
# with none, all its include directories) lie under a tests/ directory of
# the product directory it belongs to.
function(_ipu_boundary_is_test_code target product_dirs out)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(test_dirs "")
  foreach(dir IN LISTS product_dirs)
    cmake_path(IS_PREFIX dir "${source_dir}" NORMALIZE inside)
    if(inside)
      list(APPEND test_dirs ${dir}/tests)
    endif()
  endforeach()
  _ipu_boundary_sources(${target} paths)
  if(NOT paths)
    _ipu_boundary_include_dirs(${target} paths)
  endif()
  if(NOT paths)
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  foreach(path IN LISTS paths)
    _ipu_boundary_in_dirs(${path} "${test_dirs}" inside)
    if(NOT inside)
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# The first stand-in `target` reaches through its link items and theirs, as
# "a -> b -> stand-in", or "" when it reaches none. Imported targets are not
# followed: they come from outside this tree.
function(_ipu_boundary_link_path target stand_ins out)
  set(queue ${target})
  set(seen ${target})
  string(MAKE_C_IDENTIFIER "${target}" key)
  set(path_${key} ${target})
  while(queue)
    list(POP_FRONT queue node)
    string(MAKE_C_IDENTIFIER "${node}" node_key)
    _ipu_boundary_own_and_exported(${node} LINK_LIBRARIES items)
    foreach(item IN LISTS items)
      if(NOT TARGET "${item}")
        continue()
      endif()
      get_target_property(aliased "${item}" ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
      get_target_property(imported ${item} IMPORTED)
      if(imported OR item IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${item})
      string(MAKE_C_IDENTIFIER "${item}" item_key)
      set(path_${item_key} "${path_${node_key}} -> ${item}")
      if(item IN_LIST stand_ins)
        set(${out} "${path_${item_key}}" PARENT_SCOPE)
        return()
      endif()
      list(APPEND queue ${item})
    endforeach()
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

# The breaches of the include scan: every file of `files` with an #include of
# a header under one of `header_dirs` (first path components, such as
# ipu_sim) or, by a path relative to the file, of a file in `stand_in_dirs`.
# Files are named relative to `root`.
function(_ipu_boundary_scan_includes root files header_dirs stand_in_dirs out)
  set(breaches "")
  foreach(file IN LISTS files)
    if(NOT EXISTS ${file})
      continue()
    endif()
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    cmake_path(GET file PARENT_PATH file_dir)
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
        continue()
      endif()
      set(quote "${CMAKE_MATCH_1}")
      set(header "${CMAKE_MATCH_2}")
      string(REGEX REPLACE "/.*" "" first "${header}")
      set(breach FALSE)
      if(header MATCHES "/" AND first IN_LIST header_dirs)
        set(breach TRUE)
      elseif(quote STREQUAL "\"" AND EXISTS ${file_dir}/${header})
        file(REAL_PATH ${file_dir}/${header} resolved)
        _ipu_boundary_in_dirs(${resolved} "${stand_in_dirs}" breach)
      endif()
      if(breach)
        cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${root} OUTPUT_VARIABLE shown)
        list(APPEND breaches "${shown} includes the stand-in header ${header}")
      endif()
    endforeach()
  endforeach()
  set(${out} ${breaches} PARENT_SCOPE)
endfunction()

function(_ipu_boundary_fail breaches)
  list(JOIN breaches "\n  " text)
  message(FATAL_ERROR "Product code uses a stand-in, which does not exist where breakcheck is "
                      "built for a real card:\n  ${text}")
endfunction()

function(ipu_check_product_boundary)
  cmake_parse_arguments(ARG "" "SCAN_LIST" "PRODUCT_DIRS;STAND_IN_DIRS" ${ARGN})
  foreach(kind PRODUCT_DIRS STAND_IN_DIRS)
    set(absolute "")
    foreach(dir IN LISTS ARG_${kind})
      cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
                 OUTPUT_VARIABLE dir)
      string(REGEX REPLACE "/$" "" dir "${dir}")
      list(APPEND absolute ${dir})
    endforeach()
    set(${kind} ${absolute})
  endforeach()

  _ipu_boundary_targets(${CMAKE_SOURCE_DIR} targets)
  set(products "")
  set(stand_ins "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    _ipu_boundary_in_dirs(${source_dir} "${STAND_IN_DIRS}" is_stand_in)
    _ipu_boundary_in_dirs(${source_dir} "${PRODUCT_DIRS}" is_product)
    if(is_stand_in)
      list(APPEND stand_ins ${target})
    elseif(is_product)
      _ipu_boundary_is_test_code(${target} "${PRODUCT_DIRS}" is_test)
      if(NOT is_test)
        list(APPEND products ${target})
      endif()
    endif()
  endforeach()

  # The directories the stand-ins export headers from, and the names they
  # are included by.
  set(header_dirs "")
  foreach(dir IN LISTS STAND_IN_DIRS)
    cmake_path(GET dir FILENAME name)
    list(APPEND header_dirs ${name})
  endforeach()
  foreach(target IN LISTS stand_ins)
    get_target_property(exported ${target} INTERFACE_INCLUDE_DIRECTORIES)
    if(NOT exported)
      continue()
    endif()
    _ipu_boundary_plain_items("${exported}" exported)
    foreach(dir IN LISTS exported)
      if(IS_DIRECTORY ${dir})
        file(GLOB names LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
        foreach(name IN LISTS names)
          if(IS_DIRECTORY ${dir}/${name})
            list(APPEND header_dirs ${name})
          endif()
        endforeach()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES header_dirs)

  set(breaches "")
  set(files "")
  foreach(target IN LISTS products)
    _ipu_boundary_link_path(${target} "${stand_ins}" path)
    if(path)
      string(REGEX REPLACE ".* -> " "" stand_in "${path}")
      list(APPEND breaches "product target ${target} links the stand-in ${stand_in} (${path})")
    endif()
    _ipu_boundary_include_dirs(${target} include_dirs)
    foreach(dir IN LISTS include_dirs)
      _ipu_boundary_in_dirs(${dir} "${STAND_IN_DIRS}" inside)
      if(inside)
        cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE shown)
        list(APPEND breaches
             "product target ${target} has the stand-in directory ${shown} on its include path")
      else()
        _ipu_boundary_in_dirs(${dir} "${PRODUCT_DIRS}" ours)
        if(ours)
          file(GLOB_RECURSE headers ${dir}/*.h ${dir}/*.hpp ${dir}/*.inc)
          list(APPEND files ${headers})
        endif()
      endif()
    endforeach()
    # The sources, and the private headers beside them.
    _ipu_boundary_sources(${target} sources)
    list(APPEND files ${sources})
    foreach(source IN LISTS sources)
      cmake_path(GET source PARENT_PATH dir)
      file(GLOB headers ${dir}/*.h ${dir}/*.hpp ${dir}/*.inc)
      list(APPEND files ${headers})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES files)
  list(SORT files)
  _ipu_boundary_scan_includes(${CMAKE_SOURCE_DIR} "${files}" "${header_dirs}" "${STAND_IN_DIRS}"
                              included)
  list(APPEND breaches ${included})
  if(breaches)
    _ipu_boundary_fail("${breaches}")
  endif()

  list(LENGTH products product_count)
  list(LENGTH files file_count)
  message(STATUS "Product boundary: ${product_count} product targets and their ${file_count} "
                 "files use no stand-in")
  if(ARG_SCAN_LIST)
    file(WRITE ${ARG_SCAN_LIST}
         "set(root [[${CMAKE_SOURCE_DIR}]])\nset(files [[${files}]])\n"
         "set(header_dirs [[${header_dirs}]])\nset(stand_in_dirs [[${STAND_IN_DIRS}]])\n")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  include(${SCAN_LIST})
  _ipu_boundary_scan_includes(${root} "${files}" "${header_dirs}" "${stand_in_dirs}" breaches)
  if(breaches)
    _ipu_boundary_fail("${breaches}")
  endif()
  list(LENGTH files count)
  message(STATUS "${count} files of the product include no stand-in header")
endif()
