# Initial cache for CI builds: line tables instead of full debug information.
# Compiles about a fifth faster; sanitizer reports still name files and lines.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "")
