# CMake generated Testfile for 
# Source directory: /work/main/tests/download
# Build directory: /work/main/build/tests/download
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
