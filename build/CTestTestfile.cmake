# CMake generated Testfile for 
# Source directory: /work/main
# Build directory: /work/main/build
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("src/common")
subdirs("src/platform")
subdirs("src/download")
subdirs("src/tls")
subdirs("src/server")
subdirs("src/app")
subdirs("tests")
