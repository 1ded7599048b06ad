# Initial cache for the CI sanitizer builds: -O1 with line tables compiles in
# about half the time of -O2 under the sanitizers and still reports lines.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "")
