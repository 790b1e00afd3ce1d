#pragma once
// The method registry: every method the agent serves, gathered from the tables its families
// declare them in (method.hpp), and the namespaces whose other names a family answers itself.
// The router asks it which row serves a name and how the call runs; the RPC session and the
// connection learn from it what they must know before the router is called (method_directory).
// Lookups allocate nothing.
#include <span>
#include <string_view>

#include "dispatch/method.hpp"
#include "server/method_directory.hpp"

namespace dispatch {

// A method as registered: its row, and the table of its family.
struct RegisteredMethod {
  MethodInfo info;
  Handler handler;
  const MethodTable* table = nullptr;
};

// Every registered method, sorted by name.
std::span<const RegisteredMethod> registered_methods();

// How the router serves a name: the table and handler that answer it and the flags of its row. A
// name no family registered falls to the fallback of the family whose namespace it is in (with no
// flags), or to no family (a null table).
struct Route {
  const MethodTable* table = nullptr;
  Handler handler;
  MethodFlags flags = 0;
};
Route find_route(std::string_view method);

// The family whose namespace the name falls in, whether or not it registered the name.
Route namespace_route(std::string_view method);

// The table serving a name; null for unknown names, the empty name and the recognised but
// unserved ones.
const MethodTable* route(std::string_view method);

// True exactly for the methods that change profiles (kProfileChanging).
bool is_profile_changing_method(std::string_view method);

// What the RPC session and the connection read of the registry.
server::MethodDirectory method_directory();

}  // namespace dispatch
