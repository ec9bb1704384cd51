# Fails when a source of the front end renders text as HTML: directory data must only ever be
# shown as text (Vue's interpolation), so no v-html and no assignment of markup to the DOM.
#   cmake -DUI_SOURCES=<ui/app folder> -P no_html_rendering.cmake

file(GLOB_RECURSE sources ${UI_SOURCES}/*.vue ${UI_SOURCES}/*.ts ${UI_SOURCES}/*.js ${UI_SOURCES}/*.mjs)
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS ${source} lines REGEX "v-html|innerHTML|outerHTML|insertAdjacentHTML|document\\.write")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(APPEND found "\n  ${source}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "the front end renders HTML from text:${found}")
endif()
list(LENGTH sources count)
message(STATUS "${count} front-end sources, none renders HTML")
