// An implementation file that a source includes: C++ whatever its name.
awaitable<int> implemented(int n) { co_return co_await fetch(n); }
