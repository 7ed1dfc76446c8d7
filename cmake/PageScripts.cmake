# Page scripts: the JavaScript that the programs run in the browser lives in .js files
# beside the C++ that runs it, and the build embeds them as constants.
#
#   vg_page_scripts(<target> a.js b.js ...)
#
# generates <build>/gen/<folder below src>/js.hpp, which the target's sources include as
# "<folder below src>/js.hpp". For each script it holds, in namespace
# vellumgrid::<folder as namespaces>::js:
#   <stem>            the script's text (char array), its includes resolved;
#   <stem>_sources    where its lines come from (common/browser/embedded_script.hpp);
#   all_scripts       every script of the folder, for the test that parses them all.
#
# A line that reads  //#include "common/browser/shown_text.js"  (the path below src/,
# nothing else on the line but indentation) is replaced by that file's text: scripts
# share their pieces at build time, never by joining strings at run time. One final new
# line of each file is left out, so a file holding an expression ends where it ends.
set(VG_EMBED_PAGE_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/embed_page_scripts.cmake")

function(vg_page_scripts target)
  file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(_out "${PROJECT_BINARY_DIR}/gen/${_rel}/js.hpp")
  set(_inputs "")
  set(_names "")
  foreach(_script IN LISTS ARGN)
    list(APPEND _inputs "${CMAKE_CURRENT_SOURCE_DIR}/${_script}")
    list(APPEND _names "${_rel}/${_script}")
  endforeach()
  # A list cannot pass through the command line whole: the names go comma-separated.
  string(JOIN "," _joined ${_names})
  add_custom_command(OUTPUT "${_out}"
    COMMAND "${CMAKE_COMMAND}" "-DSRC_ROOT=${PROJECT_SOURCE_DIR}/src" "-DOUT=${_out}" "-DSCRIPTS=${_joined}"
            -P "${VG_EMBED_PAGE_SCRIPTS}"
    DEPENDS ${_inputs} "${VG_EMBED_PAGE_SCRIPTS}"
    DEPFILE "${_out}.d"
    COMMENT "Embedding the page scripts of src/${_rel}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
  target_include_directories(${target} PUBLIC "${PROJECT_BINARY_DIR}/gen")
  set_property(GLOBAL APPEND PROPERTY VG_PAGE_SCRIPT_FOLDERS "${_rel}")
  set_property(GLOBAL APPEND PROPERTY VG_PAGE_SCRIPT_TARGETS "${target}")
endfunction()
