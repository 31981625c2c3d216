# check_symbols.cmake - fail when a row file compiled for its own instruction set defines a symbol another file could link to.
#
#   cmake -DNM=nm -DOBJECTS="a.o;b.o" -DFILES="rows_avx2" -DALLOWED="avx2RowFunctions" -P check_symbols.cmake
#
# A file compiled with flags of its own (rows_avx2.cpp: -mavx2) must define no global or
# weak symbol but its table: the linker keeps one copy of a weak symbol (an inline
# function, a template) for the whole program, and could keep this file's, whose
# instructions a processor without that set cannot run. Each of FILES must be among
# OBJECTS; each global or weak symbol it defines must contain one of ALLOWED.
foreach(file IN LISTS FILES)
  set(object)
  foreach(candidate IN LISTS OBJECTS)
    if(candidate MATCHES "/${file}\\.cpp\\.(o|obj)$")
      set(object ${candidate})
    endif()
  endforeach()
  if(NOT object)
    message(FATAL_ERROR "check_symbols: no object of ${file}.cpp among ${OBJECTS}")
  endif()
  execute_process(COMMAND ${NM} ${object} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "check_symbols: ${NM} ${object} failed (${result})")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(offending)
  foreach(line IN LISTS lines)
    # "address TYPE name": an upper-case type is a defined global symbol, U excepted (a
    # reference); V, W and u are weak or unique ones, defined here.
    if(line MATCHES "^[0-9a-fA-F]* *([A-TV-Zu]) (.+)$")
      set(name ${CMAKE_MATCH_2})
      set(allowed FALSE)
      # GCC's program-counter thunks of 32-bit position-independent code: weak and hidden,
      # the same two plain instructions in every object of the build, whatever its flags.
      if(name MATCHES "^__x86[.]get_pc_thunk[.][a-z]+$")
        set(allowed TRUE)
      endif()
      # The unwinding tables' pointer to the C++ personality routine: weak and hidden data,
      # the same address in every object whose functions have a cleanup (the sanitizers'
      # build gives some bodies one), and no instruction at all.
      if(name STREQUAL "DW.ref.__gxx_personality_v0")
        set(allowed TRUE)
      endif()
      foreach(pattern IN LISTS ALLOWED)
        if(name MATCHES "${pattern}")
          set(allowed TRUE)
        endif()
      endforeach()
      if(NOT allowed)
        list(APPEND offending "${CMAKE_MATCH_1} ${name}")
      endif()
    endif()
  endforeach()
  if(offending)
    list(JOIN offending "\n  " text)
    message(FATAL_ERROR "check_symbols: ${file}.cpp defines symbols other files could link to:\n  ${text}")
  endif()
  message(STATUS "check_symbols: ${file}.cpp defines no symbol but ${ALLOWED}")
endforeach()
