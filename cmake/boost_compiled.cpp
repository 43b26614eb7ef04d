// The compiled parts of Boost.JSON and Boost.URL, for builds without Boost's own libraries
// (see BoostFromHeaders.cmake).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
