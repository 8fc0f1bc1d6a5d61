// The files that hold a NATS user's secrets: an NKey seed file, and a
// credentials (.creds) file with the user's JWT and seed.
//
// Internal to busport::nats (compiled into its tests). The NATS client reads
// both files itself, on every connect; what it needs besides is the user's
// public key for a seed file, which is derived here from the seed (the
// client has no call for it). Each file is also read once here, to refuse
// at construction one that cannot be used; what was read is wiped.
//
// A secret in a file that other users of the machine can read is a secret
// left in the clear. Such a file is still used (container platforms mount
// secrets readable by all unless told otherwise, and refusing would stop a
// host that has no say in it), but with a log line that names the file and
// its mode. Windows files have ACLs instead of modes, and are not checked.
//
// No text made here, nor any log line, carries a file's contents: only its
// path.
//
// Thread safety: functions of their arguments and the file system.
#ifndef BUSPORT_NATS_DETAIL_CREDENTIALFILES_H
#define BUSPORT_NATS_DETAIL_CREDENTIALFILES_H

#include <string>

namespace busport {
namespace detail {

// The public key ("U...") of the user seed in the file at `path`: the first
// word of the file that is a valid user seed, so that a bare seed and a
// seed between the NATS tools' "-----BEGIN USER NKEY SEED-----" lines are
// both found. Throws std::runtime_error, naming the path only, when the
// file cannot be read, is larger than a secret file can be (a mebibyte:
// such a file is the wrong one, and is not read whole) or holds no user
// seed.
std::string userPublicKeyOfSeedFile(const std::string& path);

// Checks that the credentials file at `path` holds a user JWT and a user
// seed, so that a file the client would misread (it takes the first item
// between BEGIN and END lines for the JWT, whatever it is, and would send a
// seed there to the server) is refused before any connection. Throws
// std::runtime_error, naming the path only, when it cannot be read, is
// larger than a secret file can be, or lacks either.
void checkCredentialsFile(const std::string& path);

// Writes one log line when the file at `path`, described by `what`, can be
// read or written by users other than its owner; nothing when it cannot, or
// when its mode cannot be read (the client then reports the file itself).
void warnIfOthersCanRead(const std::string& path, const char* what);

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_CREDENTIALFILES_H
