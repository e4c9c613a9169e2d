// The local control server on 127.0.0.1: the socket loop that admits each
// connection's peer (callers.h), reads each request, bounded, and hands it to
// the routes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/callers.h"
#include "app/routes.h"
#include "client/desktop_client.h"
#include "util/status.h"

namespace quenvar {

class LoopbackServer;

class LocalServer {
 public:
  // Registers the route table for client; nothing listens yet. Connections
  // are served only for root, owner (the user whose home holds the data, see
  // resolveDataOwner) and this process's own user; refusals go to client's
  // connection log.
  LocalServer(DesktopClient* client, int64_t port, uint32_t owner);
  // Closes every open connection and waits until each connection's task has
  // returned, so that the record may go right after. Serve must have returned
  // first (Close, then wait for it).
  ~LocalServer();

  // Binds 127.0.0.1:port. The error text is the system's reason, and for a
  // port that another program listens on, whose it is.
  Status Bind();
  // Serves until Close(). Returns OK when closed, an error when serving failed.
  Status Serve();
  // Stops accepting and closes every open connection at once, cutting off the
  // requests under way.
  void Close();

  // Answers one request the way the server does (the request's guards
  // included, not the peer's check, which needs a connection); the
  // transport-free core of the server, used by tests too.
  Answer Handle(const std::string& method, const std::string& path, const std::string& body,
                const std::function<std::string(const std::string&)>& header);

 private:
  // failed, a failure to bind, with the user of the port's listener when one
  // is known.
  Status WithHolder(const Status& failed) const;

  const Routes routes_;
  Callers callers_;
  const int64_t port_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace quenvar
