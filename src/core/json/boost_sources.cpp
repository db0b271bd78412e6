// The compiled parts of Boost.JSON and Boost.URL, built once here so the
// rest of the code can include their headers only.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
