if(NOT FILE MATCHES "\\.abi3\\.so$")
  message(FATAL_ERROR "extension module ${FILE} is not tagged abi3")
endif()
