// Live refits while the user drags: requests are debounced, at most one is in flight, and only
// the newest request waiting behind it is sent when it returns.

export class RefitQueue {
  // send(request) -> Promise; onAnswer(result, request); onError(error).
  constructor(send, onAnswer, onError, debounceMs = 40) {
    this.send = send;
    this.onAnswer = onAnswer;
    this.onError = onError;
    this.debounceMs = debounceMs;
    this.waiting = null;
    this.timer = null;
    this.inFlight = false;
    this.sent = 0;
  }

  request(body) {
    this.waiting = body;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.flush(), this.debounceMs);
  }

  // Sends the waiting request at once (a drag ended).
  now(body) {
    this.waiting = body;
    clearTimeout(this.timer);
    this.flush();
  }

  async flush() {
    if (this.inFlight || this.waiting === null) return;
    const body = this.waiting;
    this.waiting = null;
    this.inFlight = true;
    this.sent += 1;
    try {
      const result = await this.send(body);
      this.onAnswer(result, body);
    } catch (error) {
      this.onError(error);
    } finally {
      this.inFlight = false;
      if (this.waiting !== null) this.flush();
    }
  }

  get idle() { return !this.inFlight && this.waiting === null; }
}
