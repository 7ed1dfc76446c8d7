# Writes the header of embedded page scripts (see PageScripts.cmake):
#
#   cmake -DSRC_ROOT=<src> -DOUT=<folder>/js.hpp -DSCRIPTS=<a.js,b.js> -P embed_page_scripts.cmake
#
# SCRIPTS are paths below SRC_ROOT, all in one folder. OUT.d lists every file read, for
# the build to run this again when any of them changes.
cmake_minimum_required(VERSION 3.25)

# Raw string literals are cut at line ends into pieces of at most this many bytes, under
# the length any compiler takes in one literal.
set(_piece_limit 12000)

# The number of new lines in `text`.
function(vg_count_lines text out)
  string(REGEX REPLACE "[^\n]" "" _nl "${text}")
  string(LENGTH "${_nl}" _n)
  set(${out} ${_n} PARENT_SCOPE)
endfunction()

# Reads `rel` (below SRC_ROOT) with its includes resolved into `text_var`, and into
# `map_var` where its lines come from: entries "<first line>|<file>|<line in the file>",
# each starting a run of lines; a line belongs to the last entry at or before it.
function(vg_expand rel stack text_var map_var)
  set(_path "${SRC_ROOT}/${rel}")
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "Page script not found: src/${rel} (included by: ${stack})")
  endif()
  if("${rel}" IN_LIST stack)
    message(FATAL_ERROR "Page script src/${rel} includes itself (through: ${stack})")
  endif()
  set_property(GLOBAL APPEND PROPERTY VG_READ_FILES "${_path}")
  file(READ "${_path}" _pending)
  string(LENGTH "${_pending}" _len)
  if(_len GREATER 0)
    math(EXPR _last "${_len} - 1")
    string(SUBSTRING "${_pending}" ${_last} 1 _end)
    if(_end STREQUAL "\n")
      string(SUBSTRING "${_pending}" 0 ${_last} _pending)
    endif()
  endif()
  set(_stack ${stack} "${rel}")
  set(_out "")
  set(_map "1|${rel}|1")
  set(_line 1)  # the output line the text still pending starts on
  set(_src 1)   # and its line in this file
  while(TRUE)
    string(FIND "${_pending}" "//#include" _at)
    if(_at EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${_pending}" 0 ${_at} _before)
    string(FIND "${_before}" "\n" _nl REVERSE)
    math(EXPR _start "${_nl} + 1")
    string(SUBSTRING "${_before}" ${_start} -1 _indent)
    string(SUBSTRING "${_before}" 0 ${_start} _own)
    vg_count_lines("${_own}" _n)
    math(EXPR _here "${_src} + ${_n}")
    string(SUBSTRING "${_pending}" ${_at} -1 _rest)
    string(FIND "${_rest}" "\n" _eol)
    if(_eol EQUAL -1)
      set(_directive "${_rest}")
      set(_after "")
      set(_newline FALSE)
    else()
      string(SUBSTRING "${_rest}" 0 ${_eol} _directive)
      math(EXPR _next "${_eol} + 1")
      string(SUBSTRING "${_rest}" ${_next} -1 _after)
      set(_newline TRUE)
    endif()
    if(NOT _indent MATCHES "^[ \t]*$" OR NOT _directive MATCHES "^//#include \"([^\"]+)\"[ \t]*$")
      message(FATAL_ERROR "src/${rel}:${_here}: an include stands on a line of its own: //#include \"folder/file.js\"")
    endif()
    set(_inc "${CMAKE_MATCH_1}")
    vg_expand("${_inc}" "${_stack}" _inc_text _inc_map)
    string(APPEND _out "${_own}")
    math(EXPR _line "${_line} + ${_n}")
    foreach(_entry IN LISTS _inc_map)
      string(REGEX MATCH "^([0-9]+)\\|(.*)$" _ "${_entry}")
      math(EXPR _at_line "${CMAKE_MATCH_1} + ${_line} - 1")
      list(APPEND _map "${_at_line}|${CMAKE_MATCH_2}")
    endforeach()
    string(APPEND _out "${_inc_text}")
    vg_count_lines("${_inc_text}" _m)
    math(EXPR _line "${_line} + ${_m}")
    math(EXPR _src "${_here} + 1")
    if(_newline)
      string(APPEND _out "\n")
      math(EXPR _line "${_line} + 1")
      list(APPEND _map "${_line}|${rel}|${_src}")
    endif()
    set(_pending "${_after}")
  endwhile()
  string(APPEND _out "${_pending}")
  set(${text_var} "${_out}" PARENT_SCOPE)
  set(${map_var} "${_map}" PARENT_SCOPE)
endfunction()

# `text` as adjacent raw string literals.
function(vg_literal text out)
  set(_delim "JS")
  set(_k 0)
  while(TRUE)
    string(FIND "${text}" ")${_delim}\"" _found)
    if(_found EQUAL -1)
      break()
    endif()
    math(EXPR _k "${_k} + 1")
    set(_delim "JS${_k}")
  endwhile()
  set(_code "")
  set(_rest "${text}")
  while(TRUE)
    string(LENGTH "${_rest}" _len)
    if(_len LESS_EQUAL _piece_limit)
      break()
    endif()
    string(SUBSTRING "${_rest}" 0 ${_piece_limit} _head)
    string(FIND "${_head}" "\n" _cut REVERSE)
    if(_cut EQUAL -1)
      set(_cut ${_piece_limit})
    else()
      math(EXPR _cut "${_cut} + 1")
    endif()
    string(SUBSTRING "${_rest}" 0 ${_cut} _piece)
    string(SUBSTRING "${_rest}" ${_cut} -1 _rest)
    string(APPEND _code "    R\"${_delim}(${_piece})${_delim}\"\n")
  endwhile()
  string(APPEND _code "    R\"${_delim}(${_rest})${_delim}\"")
  set(${out} "${_code}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" _scripts "${SCRIPTS}")
set(_namespace "")
set(_body "")
set(_table "")
foreach(_script IN LISTS _scripts)
  get_filename_component(_folder "${_script}" DIRECTORY)
  get_filename_component(_stem "${_script}" NAME_WE)
  if(NOT _stem MATCHES "^[a-z][a-z0-9_]*$")
    message(FATAL_ERROR "src/${_script}: a page script's name is lower case words joined by \"_\"")
  endif()
  string(REPLACE "/" "::" _namespace "vellumgrid::${_folder}::js")
  vg_expand("${_script}" "" _text _map)
  vg_literal("${_text}" _literal)
  set(_sources "")
  foreach(_entry IN LISTS _map)
    string(REGEX MATCH "^([0-9]+)\\|(.*)\\|([0-9]+)$" _ "${_entry}")
    string(APPEND _sources "    {${CMAKE_MATCH_1}, \"src/${CMAKE_MATCH_2}\", ${CMAKE_MATCH_3}},\n")
  endforeach()
  string(APPEND _body "// src/${_script}\ninline constexpr char ${_stem}[] =\n${_literal};\n"
         "inline constexpr common::browser::ScriptSource ${_stem}_sources[] = {\n${_sources}};\n\n")
  string(APPEND _table "    {\"src/${_script}\", ${_stem}, ${_stem}_sources, std::size(${_stem}_sources)},\n")
endforeach()

set(_header "// Generated by cmake/embed_page_scripts.cmake from the .js files named below: edit those.
#pragma once
#include <iterator>

#include \"common/browser/embedded_script.hpp\"

namespace ${_namespace} {

${_body}inline constexpr common::browser::EmbeddedScript all_scripts[] = {
${_table}};

}  // namespace ${_namespace}
")
file(WRITE "${OUT}" "${_header}")

get_property(_read GLOBAL PROPERTY VG_READ_FILES)
list(REMOVE_DUPLICATES _read)
set(_deps "")
foreach(_file IN LISTS _read)
  string(REPLACE " " "\\ " _file "${_file}")
  string(APPEND _deps " \\\n  ${_file}")
endforeach()
string(REPLACE " " "\\ " _target "${OUT}")
file(WRITE "${OUT}.d" "${_target}:${_deps}\n")
