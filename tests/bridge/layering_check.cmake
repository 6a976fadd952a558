# Checks that the session engine is layered one way: a step's output budgets
# (budget.*, plain records) below the terminal sessions (sessions.*, and the
# event encoders over their records, events.*) below the steps (steps.*)
# below the loop's phases (phases.*, input_wait.*). A file of a layer may include, directly or
# through the bridge headers it includes, nothing of a layer above it.
#
#   cmake -DSOURCE_DIR=<tree> -P layering_check.cmake           the check
#   cmake -DSOURCE_DIR=<tree> -DSELF_TEST=ON -P layering_check.cmake
#       each upward include of a table, added in turn to an otherwise
#       unchanged copy of the files, must make the check fail.

cmake_minimum_required(VERSION 3.20)

# File of src/bridge, then the bridge headers it may never reach.
set(qb_layer_rules
  "sessions.h|steps.h,phases.h,input_wait.h,dispatch.h"
  "sessions.cpp|steps.h,phases.h,input_wait.h,dispatch.h"
  "budget.h|sessions.h,steps.h,phases.h,input_wait.h,dispatch.h"
  "budget.cpp|sessions.h,steps.h,phases.h,input_wait.h,dispatch.h"
  "events.cpp|steps.h,phases.h,input_wait.h,dispatch.h"
  "steps.h|phases.h,input_wait.h,dispatch.h"
  "steps.cpp|phases.h,input_wait.h,dispatch.h")

# The text of src/bridge/<name>, or its stand-in when the self-test set one.
function(qb_layer_text name out)
  if(DEFINED "qb_injected_${name}")
    set(${out} "${qb_injected_${name}}" PARENT_SCOPE)
  elseif(EXISTS "${SOURCE_DIR}/src/bridge/${name}")
    file(READ "${SOURCE_DIR}/src/bridge/${name}" text)
    set(${out} "${text}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The bridge headers `name` includes directly (file names within src/bridge).
function(qb_layer_includes name out)
  qb_layer_text("${name}" text)
  string(REGEX MATCHALL "#include \"bridge/[a-z_]+\\.h\"" lines "${text}")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#include \"bridge/([a-z_]+\\.h)\"" "\\1" header "${line}")
    list(APPEND found "${header}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Sets `out` to the number of rules broken and prints each broken one.
function(qb_layer_check out)
  set(broken 0)
  foreach(rule IN LISTS qb_layer_rules)
    string(REPLACE "|" ";" parts "${rule}")
    list(GET parts 0 file)
    list(GET parts 1 banned)
    string(REPLACE "," ";" banned "${banned}")
    qb_layer_text("${file}" text)
    if(text STREQUAL "")
      message("layering: src/bridge/${file} is missing")
      math(EXPR broken "${broken} + 1")
      continue()
    endif()
    # Every bridge header the file reaches, with the one it came through.
    qb_layer_includes("${file}" todo)
    set(seen "")
    while(todo)
      list(POP_FRONT todo header)
      if(header IN_LIST seen)
        continue()
      endif()
      list(APPEND seen "${header}")
      if(header IN_LIST banned)
        message("layering: src/bridge/${file} reaches bridge/${header}, a layer above it")
        math(EXPR broken "${broken} + 1")
      endif()
      qb_layer_includes("${header}" more)
      list(APPEND todo ${more})
    endwhile()
  endforeach()
  set(${out} ${broken} PARENT_SCOPE)
endfunction()

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "layering: SOURCE_DIR is not set")
endif()

if(NOT SELF_TEST)
  qb_layer_check(broken)
  if(broken GREATER 0)
    message(FATAL_ERROR "layering: ${broken} upward include(s) in the session engine")
  endif()
  message("layering: the session engine is layered one way")
  return()
endif()

# The tree as it is must pass, or a failure below would prove nothing.
qb_layer_check(broken)
if(broken GREATER 0)
  message(FATAL_ERROR "layering self-test: the tree itself breaks the layering")
endif()
# File, then the header an upward include would bring in (directly, or
# through a header of a higher layer that includes the banned one).
set(qb_layer_injections
  "sessions.cpp|steps.h"
  "sessions.cpp|phases.h"
  "sessions.cpp|input_wait.h"
  "sessions.cpp|dispatch.h"
  "sessions.h|steps.h"
  "budget.h|sessions.h"
  "budget.cpp|steps.h"
  "events.cpp|steps.h"
  "steps.cpp|phases.h"
  "steps.cpp|input_wait.h"
  "steps.h|phases.h")
foreach(injection IN LISTS qb_layer_injections)
  string(REPLACE "|" ";" parts "${injection}")
  list(GET parts 0 file)
  list(GET parts 1 header)
  qb_layer_text("${file}" original)
  set("qb_injected_${file}" "${original}\n#include \"bridge/${header}\"\n")
  qb_layer_check(broken)
  unset("qb_injected_${file}")
  if(broken EQUAL 0)
    message(FATAL_ERROR "layering self-test: src/bridge/${file} including bridge/${header} passed the check")
  endif()
endforeach()
# A header that itself reaches upward is caught in every file that includes it.
qb_layer_text("events.h" original)
set(qb_injected_events.h "${original}\n#include \"bridge/phases.h\"\n")
qb_layer_check(broken)
unset(qb_injected_events.h)
if(broken EQUAL 0)
  message(FATAL_ERROR "layering self-test: an upward include through events.h passed the check")
endif()
message("layering self-test: every upward include of the table was caught")
