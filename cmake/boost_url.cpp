// Boost.URL's compiled part, built here from its sources in one translation unit: Debian's library
// is for Linux only.
#include <boost/url/src.hpp>
