// Shared by the fixture web-UI pages: calls into zvNative with callbacks,
// events by name, and a small log on the page of what came back.
(function () {
  var next = 0;
  var waiting = {};
  var listeners = {};
  window.__zvResolve = function (envelope) {
    var cb = waiting[envelope.id];
    if (!cb) return;
    delete waiting[envelope.id];
    cb(envelope);
  };
  window.__zvOnNativePacket = function (packet) {
    (listeners[packet.event] || []).forEach(function (fn) { fn(packet.data); });
    (listeners["*"] || []).forEach(function (fn) { fn(packet.event, packet.data); });
  };
  function argsText(args) {
    return typeof args === "string" ? args : JSON.stringify(args || {});
  }
  window.kt = {
    // Asynchronous call; cb gets the whole envelope.
    call: function (method, args, cb) {
      if (!window.zvNative) {
        if (cb) cb({ ok: false, error: { code: "E_INTERNAL", message: "zvNative missing" }, id: "" });
        return;
      }
      var id = "k" + (++next);
      waiting[id] = cb || function () {};
      zvNative.invoke(id, method, argsText(args));
    },
    // Synchronous entry; the envelope as an object.
    sync: function (method, args) {
      if (!window.zvNative) return { ok: false, error: { code: "E_INTERNAL", message: "zvNative missing" }, id: "" };
      return JSON.parse(zvNative.invokeSync(method, argsText(args)));
    },
    on: function (event, fn) { (listeners[event] = listeners[event] || []).push(fn); },
    show: function (label, envelope) {
      var out = document.getElementById("out");
      if (!out) return;
      var line = document.createElement("div");
      line.className = envelope.ok ? "ok" : "err";
      line.textContent = label + ": " + JSON.stringify(envelope.ok ? envelope.result : envelope.error);
      out.insertBefore(line, out.firstChild);
    },
    // Calls and shows the answer; then(result) on success.
    run: function (method, args, then) {
      kt.call(method, args, function (e) {
        kt.show(method, e);
        if (e.ok && then) then(e.result);
      });
    },
    text: function (id, value) { document.getElementById(id).textContent = value; },
    esc: function (s) {
      return String(s).replace(/[&<>"']/g, function (c) {
        return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
      });
    }
  };
})();
