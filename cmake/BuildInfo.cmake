# Writes BuildInfo.h from its template. Run as a script (cmake -P) at every
# build, so the build number follows the checkout; the header is rewritten
# only when its text changes.
#
#   -DTEMPLATE=… -DOUTPUT=… -DSOURCE_DIR=… -DPROJECT_VERSION=…
#   -DVELK_CHECKOUT_ROOT=… [-DVELK_BUILD_NUMBER=…]
#
# The build number is VELK_BUILD_NUMBER when one is given (a release build),
# else the number of commits up to HEAD of the checkout at SOURCE_DIR, else
# "0" (no git, or no checkout).
if(NOT "${VELK_BUILD_NUMBER}" STREQUAL "")
  set(number "${VELK_BUILD_NUMBER}")
else()
  set(number "0")
  find_program(git_program git)
  if(git_program)
    execute_process(
      COMMAND "${git_program}" rev-list --count HEAD
      WORKING_DIRECTORY "${SOURCE_DIR}"
      OUTPUT_VARIABLE counted
      ERROR_QUIET
      RESULT_VARIABLE failed
      OUTPUT_STRIP_TRAILING_WHITESPACE
      TIMEOUT 30)
    if(NOT failed AND counted MATCHES "^[0-9]+$")
      set(number "${counted}")
    endif()
  endif()
endif()
if(NOT number MATCHES "^[0-9A-Za-z._-]+$")
  message(FATAL_ERROR "VELK_BUILD_NUMBER \"${number}\" may hold only letters, digits, '.', '_' and '-'")
endif()
set(VELK_BUILD_NUMBER "${number}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
