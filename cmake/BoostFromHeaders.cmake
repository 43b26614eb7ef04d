# Boost for the Windows program. Debian's Boost packages hold Linux libraries, so the two
# compiled libraries the program uses, Boost.JSON and Boost.URL, are built from their
# single-source headers, and the rest of Boost (Asio, Beast) is header-only. Defines the targets
# the Linux build gets from find_package(Boost): Boost::headers, Boost::json, Boost::url.
set(TOLVANE_BOOST_INCLUDE_DIR /usr/include CACHE PATH "Folder holding Boost 1.81's boost/ headers")
if(NOT EXISTS ${TOLVANE_BOOST_INCLUDE_DIR}/boost/version.hpp)
  message(FATAL_ERROR "No Boost headers in ${TOLVANE_BOOST_INCLUDE_DIR} (Debian: libboost1.81-dev)")
endif()
file(STRINGS ${TOLVANE_BOOST_INCLUDE_DIR}/boost/version.hpp _tolvane_boost_version REGEX "define BOOST_VERSION ")
if(NOT _tolvane_boost_version MATCHES "108100")
  message(FATAL_ERROR "Boost 1.81 needed in ${TOLVANE_BOOST_INCLUDE_DIR}, found ${_tolvane_boost_version}")
endif()

# Only boost/ may be seen: the rest of /usr/include is the Linux C library's.
set(_tolvane_boost_view ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${_tolvane_boost_view})
file(CREATE_LINK ${TOLVANE_BOOST_INCLUDE_DIR}/boost ${_tolvane_boost_view}/boost SYMBOLIC)

add_library(tolvane_boost_headers INTERFACE)
target_include_directories(tolvane_boost_headers SYSTEM INTERFACE ${_tolvane_boost_view})
# Asio's sockets are Winsock's.
target_link_libraries(tolvane_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS tolvane_boost_headers)

add_library(tolvane_boost_compiled STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_compiled.cpp)
target_link_libraries(tolvane_boost_compiled PUBLIC tolvane_boost_headers)
add_library(Boost::json ALIAS tolvane_boost_compiled)
add_library(Boost::url ALIAS tolvane_boost_compiled)
