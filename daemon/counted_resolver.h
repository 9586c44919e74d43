// Every lookup of a host name or an address that the process makes through libkr's resolver
// counted by its result: the resolver installed at the call, wrapped.
#pragma once

// Wraps the resolver in use now; once only, later calls change nothing.
void count_resolver_lookups();
