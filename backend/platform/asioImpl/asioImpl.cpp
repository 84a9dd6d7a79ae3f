// Asio and Beast are compiled once, here, instead of in every source that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
