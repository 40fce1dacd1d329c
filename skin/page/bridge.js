// The page's bridge to the native objects, the one file every skin copies as it stands (the
// examples' copies are made from it by the build): create an object of a QVR class, call its
// methods by name, and receive its notifications through window.DispatchInteropCallback.
var Bridge = (function () {
  "use strict";
  // The view's own bridge object, or the skin web server's "instances/" routes when the page has none.
  var native = window.NativeInterop || httpBridge();
  var callbacks = {};
  var nextCallback = 1;

  function httpBridge() {
    if (location.protocol !== "http:") return null;
    function send(method, path, body) {
      var request = new XMLHttpRequest();
      request.open(method, "instances/" + path, false);
      // The routes take JSON only: a type no page of another origin may send unasked.
      if (body !== null) request.setRequestHeader("Content-Type", "application/json");
      request.send(body);
      return request;
    }
    return {
      createInstance: function (typeName, instanceId) {
        var body = JSON.stringify({ typename: typeName, window: window.instanceId || "", instanceId: instanceId });
        var reply = send("POST", "", body);
        return reply.status === 201 ? reply.responseText : "";
      },
      invoke: function (instanceId, binding) {
        var reply = send("POST", instanceId, binding);
        return reply.status === 200 ? reply.responseText : "";
      },
      releaseInstance: function (instanceId) {
        return send("DELETE", instanceId, null).status === 200;
      }
    };
  }

  var instances = [];
  function create(className) {
    var id = native.createInstance(className, "");
    if (id) instances.push(id);
    return id;
  }
  function release(instance) {
    instances = instances.filter(function (id) { return id !== instance; });
    native.releaseInstance(instance);
  }

  // Calls a method with named arguments and answers its return value. The program finds the
  // method by a hash it works out from the name itself.
  function call(instance, method, args) {
    var binding = { method: method };
    for (var key in args || {}) binding[key] = args[key];
    var reply = native.invoke(instance, JSON.stringify(binding));
    try { reply = typeof reply === "string" ? JSON.parse(reply) : reply; } catch (e) { return undefined; }
    return reply ? reply.returnValue : undefined;
  }

  // A callbackId for a method that takes one: fn gets the information of each message.
  function callback(fn) {
    var id = "cb-" + (nextCallback++);
    callbacks[id] = fn;
    return id;
  }

  // Native objects answer through this page function: one message or a batch of them.
  window.DispatchInteropCallback = function (messages) {
    if (typeof messages === "string") messages = JSON.parse(messages);
    if (!Array.isArray(messages)) messages = [messages];
    messages.forEach(function (message) {
      var fn = message && callbacks[message.callbackId];
      if (fn) fn(message.info || message.arguments || message);
    });
  };

  var center = null;
  var observers = [];
  // Runs fn with the information of every notification of that type and name.
  function observe(type, name, fn) {
    if (!center) center = create("QVR.NotificationCenter");
    observers.push({ type: type, notification: name, callbackId: callback(fn) });
    call(center, "addObserver", observers[observers.length - 1]);
  }

  // Lets go of every observer and native object: a closed window ends the host only once its
  // page holds none.
  function releaseAll() {
    observers.forEach(function (o) { call(center, "removeObserver", o); });
    observers = [];
    instances.slice().reverse().forEach(release);
  }

  return {
    available: !!native, create: create, release: release, call: call, callback: callback,
    observe: observe, releaseAll: releaseAll
  };
})();
