# cmake -P script: the shared library exports its public interface alone: the
# C++ interface and the C functions listed below. Every
# dynamic symbol that names namespace orvane must belong to a class or
# namespace of the public headers, typeinfo and vtables only to the exception
# classes, and no symbol may name a Boost type (the interface would then tie
# every application to one Boost build). Symbols of neither kind (a
# sanitizer's, say) are not the kit's and pass.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED LIBRARY)
  message(FATAL_ERROR "ExportedSymbols: LIBRARY is not set")
endif()

# One entry per class or namespace that the public headers export.
set(public_scopes
  orvane::ShareInbox orvane::SafeFolder orvane::FileManager orvane::FileDescriptor orvane::Url
  orvane::text orvane::uuid orvane::clock orvane::atomicFile orvane::listInbox)
set(exception_classes orvane::ShareInbox::Failure orvane::SafeFolder::Failure)
# The C interface (orvane_share_kit.h), one entry per function: a function
# missing from the library, or an orvane_ symbol not listed here, fails.
set(c_functions
  orvane_version orvane_now orvane_status_describe orvane_claim_reason_describe orvane_string_free
  orvane_limits_standard orvane_inbox_shared orvane_inbox_new orvane_inbox_free
  orvane_inbox_root orvane_inbox_snapshots orvane_inbox_limits
  orvane_link orvane_request_id_from_link orvane_is_request_id
  orvane_account_opened orvane_account_closed orvane_ticket
  orvane_claim orvane_request_free orvane_request_id orvane_request_created
  orvane_request_item_count orvane_request_item
  orvane_discard orvane_sweep
  orvane_list_inbox orvane_listing_free orvane_listing_count orvane_listing_entry)
# Functions that other bindings of the library call by their C++ symbol.
set(required_functions orvane::ShareInbox::claimWithReason orvane::ShareInbox::describe)

execute_process(COMMAND nm -D --defined-only -C "${LIBRARY}"
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed (${status}): ${error}")
endif()
# Square brackets ("[abi:cxx11]") would bend CMake's list splitting.
string(REPLACE "[" "<" listing "${listing}")
string(REPLACE "]" ">" listing "${listing}")
string(REGEX MATCHALL "[^\n]+" lines "${listing}")

set(wrong "")
set(seen "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-f]* *[A-Za-z] " "" symbol "${line}")
  if(symbol MATCHES "^orvane_")
    if(symbol IN_LIST c_functions)
      list(APPEND seen "${symbol}")
    else()
      string(APPEND wrong "  not in the C interface: ${symbol}\n")
    endif()
  elseif(symbol MATCHES "boost::")
    string(APPEND wrong "  names Boost: ${symbol}\n")
  elseif(symbol MATCHES "^(typeinfo for |typeinfo name for |vtable for )(.*)$")
    if(CMAKE_MATCH_2 IN_LIST exception_classes)
      list(APPEND seen "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    elseif(symbol MATCHES "orvane::")
      string(APPEND wrong "  not an exception class: ${symbol}\n")
    endif()
  elseif(symbol MATCHES "^(orvane::[A-Za-z]+)(::|\\()")
    set(scope "${CMAKE_MATCH_1}")
    if(symbol MATCHES "^(orvane::[A-Za-z:]+)\\(" AND CMAKE_MATCH_1 IN_LIST required_functions)
      list(APPEND seen "${CMAKE_MATCH_1}")
    endif()
    if(scope IN_LIST public_scopes)
      list(APPEND seen "${scope}")
    else()
      string(APPEND wrong "  not public: ${symbol}\n")
    endif()
  elseif(symbol MATCHES "orvane::")
    string(APPEND wrong "  not public: ${symbol}\n")
  endif()
endforeach()

# The interface must be there too, or an empty library would pass.
foreach(class IN LISTS exception_classes)
  foreach(kind "typeinfo for " "typeinfo name for " "vtable for ")
    if(NOT "${kind}${class}" IN_LIST seen)
      string(APPEND wrong "  missing: ${kind}${class}\n")
    endif()
  endforeach()
endforeach()
foreach(function IN LISTS c_functions)
  if(NOT function IN_LIST seen)
    string(APPEND wrong "  missing: ${function}\n")
  endif()
endforeach()
foreach(scope IN LISTS public_scopes required_functions)
  if(NOT scope IN_LIST seen)
    string(APPEND wrong "  missing: anything of ${scope}\n")
  endif()
endforeach()

if(wrong)
  message(FATAL_ERROR "${LIBRARY} exports more or less than its public interface:\n${wrong}")
endif()
list(LENGTH lines count)
message(STATUS "${count} dynamic symbols, all of the public interface")
