// Who and where, as every record names them: the machine's full name and the person at its
// seat.
#pragma once

#include <string>

namespace corvane {

// The canonical name of this host (getaddrinfo's AI_CANONNAME for gethostname's name), or
// gethostname's name where the name does not resolve. Looked up once per process, by the
// first call, or in the background from start_host_name_lookup(); until that lookup ends,
// gethostname's name.
std::string full_host_name();
// gethostname's name, empty when it fails.
std::string host_name();
// /etc/machine-id, or the host name where there is none.
std::string default_agent_id();
// Starts the lookup on a thread of its own: a name server behind a drop left in force (it
// outlives the agent in the kernel) would otherwise hold up the start for its time-outs.
void start_host_name_lookup();
// The same, asked now.
std::string canonical_host_name();

// The login name of the user of seat0's active session (sd-login); empty when nobody sits
// there (a server, a machine used only over ssh) or logind does not run.
std::string seat_user();

// The login name of a uid; empty when it has none.
std::string user_of_uid(unsigned uid);

}  // namespace corvane
