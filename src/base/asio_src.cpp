// The compiled parts of Asio (with its TLS layer) and Beast, built once here: every file that
// uses them otherwise compiles its own inline copy, which made up about a third of their build.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
