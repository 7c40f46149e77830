'use strict';

// A back end that takes a request and never answers it: the request's bytes were all read, the
// operation does nothing, and the connection stays open with no answer until the client gives
// up (or `fail/clear` ends it, as a back end that is restarted). Armed by a `silent` fail rule.
class Silence {
  constructor() {
    this.open = new Set();
  }

  // Keeps the request unanswered; `log` notes it (`silenced: true`).
  take(req, log) {
    log();
    const socket = req.socket;
    this.open.add(socket);
    socket.once('close', () => this.open.delete(socket));
  }

  // Ends the connections of every request still unanswered; answers how many there were.
  end() {
    const count = this.open.size;
    for (const socket of this.open) socket.destroy();
    this.open.clear();
    return count;
  }
}

module.exports = { Silence };
