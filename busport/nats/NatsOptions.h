// NatsOptions: what a NatsDispatcher connects with.
//
// A plain record: a host fills it in and hands it to the NatsDispatcher
// constructor, which copies what it needs; the record may go afterwards.
// Every setting has a default that works against a local server on its
// standard port. Credentials given here are handed to the NATS client and
// never written to any log line or error text.
//
// Thread safety: none of its own, like any record.
#ifndef BUSPORT_NATS_NATSOPTIONS_H
#define BUSPORT_NATS_NATSOPTIONS_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "busport/nats/PayloadCodecRegistry.h"

struct NatsOptions {
    // Server URLs such as "nats://127.0.0.1:4222" ("tls://" for TLS). The
    // client connects to one and, when it is lost, reconnects to any of them
    // (and to the cluster's other nodes that the server names). Empty: the
    // client's default, nats://localhost:4222.
    std::vector<std::string> servers;
    // The connection's name, as the server's monitoring shows it.
    std::string name;

    // User and password, or a token, when the server asks for them.
    std::string user;
    std::string password;
    std::string token;

    // NKeys, the way of NATS in operator mode and of hosted NATS: the path
    // of a file holding a user's NKey seed ("SU...", alone or between the
    // NATS tools' BEGIN and END lines), for a server that knows the user by
    // its public key; or the path of a credentials file (".creds": the
    // user's JWT and seed, as the NATS tools write it), for a server in
    // operator mode. One or the other, not both. The client reads the file
    // on every connect, so a credentials file replaced in place (a renewed
    // JWT) is taken at the next reconnect; a seed file must keep its key,
    // whose public half is derived once, at construction. A file that
    // cannot be used then throws std::runtime_error, naming it (so does one
    // past a mebibyte, which is not read whole: such a file is the wrong
    // one); one that
    // other users can read is used, with a log line: keep
    // it readable by its owner only (chmod 600; on Windows, an ACL to the
    // same effect). Neither file's contents are ever written to a log line
    // or an error text, only its path.
    std::string nkeySeedFile;
    std::string credentialsFile;

    // TLS: the CA that the server's certificate must be signed by, and this
    // client's certificate chain and private key when the server verifies
    // its clients (PEM files). Setting any of them turns TLS on.
    std::string tlsCaFile;
    std::string tlsCertFile;
    std::string tlsKeyFile;

    // How long connecting at construction may take, per server.
    int connectTimeoutMilliseconds = 2000;
    // The pause between rounds of reconnect attempts; reconnecting never
    // stops while the dispatcher lives.
    int reconnectWaitMilliseconds = 100;
    // What publishes may buffer while the connection is down; publishes past
    // it are refused until the connection is back. What is buffered is sent
    // on reconnecting, at most once: it reaches only the receivers that are
    // subscribed on the server again by then (see NatsDispatcher). The
    // bound is per connection, and a dispatcher has two (one for replies),
    // so up to twice this may be held.
    int reconnectBufferBytes = 8 * 1024 * 1024;
    // The longest a write to the server may block: a publish that cannot be
    // written within it (the server hangs, or the network holds the data)
    // is refused with REFUSED_BY_CONNECTION, so no publish blocks its
    // caller much longer than this (or than connectTimeoutMilliseconds,
    // while the client tries to reconnect to a server that takes the
    // connection but does not answer). 0: writes block for as long as the
    // system takes.
    int writeDeadlineMilliseconds = 1000;
    // How often the client asks the server for a sign of life, and how many
    // of these may go unanswered: one more and the connection counts as
    // lost, and the client reconnects, to another node when there is one. A
    // hung or unreachable server is therefore noticed within
    // pingIntervalMilliseconds * (maxPingsOut + 1), 6 s by default, sooner
    // when a write misses its deadline first. Values below 1 count as the
    // defaults.
    int pingIntervalMilliseconds = 2000;
    int maxPingsOut = 2;
    // How long subscribe waits for the server to confirm a new subscription.
    int subscribeTimeoutMilliseconds = 5000;
    // How long destruction waits for the client to confirm that its
    // subscriptions and connection are closed.
    int closeTimeoutMilliseconds = 5000;

    // Topics nobody here is subscribed to any more stay subscribed on NATS,
    // up to this many, the most recently used first: a topic that sinks
    // join and leave all the time then costs no NATS round trip each time.
    // The agent event topic stays subscribed in any case.
    std::size_t keptTopics = 16;
    // How many reply topics of requests received from other processes are
    // remembered, the most recently used first, so that their replies find
    // the requester's inbox (see NatsDispatcher).
    std::size_t replyRoutes = 16384;

    // Work-sharing topics: topic to queue group name. This process's NATS
    // subscription of a topic listed here joins that queue group, so that
    // each message on the topic is handled by one member process of the
    // group instead of by every one (NatsDispatcher says exactly how). A
    // name is 1 to 255 letters, digits, '-' or '_', in parts joined by
    // single dots ("inventory", "inventory.v2"). The agent event topic and
    // reply topics ("target://...") cannot be grouped. The constructor
    // throws std::invalid_argument for an entry it refuses.
    std::map<std::string, std::string> queueGroups;

    // Whether the dispatcher answers statistics requests: its name, the
    // server it is connected to (without credentials), its uptime and its
    // NatsStatistics, to any client on the NATS account that asks on the
    // subject "busport.stats" (busport-tap stats does). The answers go out
    // on the dispatcher's main connection from a NATS subscription of their
    // own, so they hold up no delivery.
    bool answerStatistics = true;

    // The payload types this dispatcher can send and receive.
    PayloadCodecRegistry payloadCodecs;
};

#endif  // BUSPORT_NATS_NATSOPTIONS_H
