// The compiled parts of Boost.Asio (with its TLS streams) and Boost.Beast, built once here instead of
// in every file that includes them (the top CMakeLists.txt asks every target
// for separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
