// The page's side of the Vexa Orrin shell: the one object through which the front end reaches the
// program. The window injects this file at document start into the main frame of its own pages;
// the browser-test host injects the same file, so both give the page the same object:
//
//   window.__VEXA_HOST__.invoke(cmd, args)  → Promise of the command's reply value; rejected with
//                                             the command's rejection value (a command error
//                                             object, or the shell's plain text)
//   window.__VEXA_HOST__.listen(event, handler)
//                                           → Promise of an unlisten function; the handler is
//                                             called with { event, payload } for each event of
//                                             that name, in emission order
//   window.__VEXA_HOST__.version()          → Promise of the program's version text; also what
//                                             invoke("plugin:app|version") answers, the shell's
//                                             own built-in command for it
//
// Transport (what a host provides): window.webkit.messageHandlers.vexa.postMessage(message)
// returns a Promise of the host's answer as a JSON text for the messages
// { kind: "invoke", cmd, args, document } and { kind: "version", document }, where args is the JSON
// text of the arguments object: what JSON.stringify makes of it, so that whatever the page passes
// (a reactive proxy of an array or an object, a value with toJSON) reaches the back end as its
// JSON, in the window exactly as in any other host. A transport that copies objects its own way
// would hand the back end something else of a proxy (the window's once handed it an empty list).
// `document` is window.__VEXA_HOST_DOCUMENT__ as it was when this script ran (null where the host
// has none): the window's page process names each document of the page, and the window drops
// what answers a document once it is gone. The answer is the envelope '{"ok":true,"value":…}' or
// '{"ok":false,"error":…}' itself, or '{"carried":"<token>"}' when the host has carried the
// envelope's bytes to the page beside it: then window.__VEXA_HOST_TAKE__(token, into) gives them
// as a Uint8Array, once, over the memory of the Uint8Array `into` when that is large enough (the
// window does this for every answer; an answer of many megabytes never becomes a script string on
// its way), and null when the answer was lost on its way (the window keeps only so many answers
// that the page has not taken). Texts and bytes, not objects, so that replies keep their key
// order. The host delivers events by calling window.__VEXA_HOST_DELIVER__(event, payload), one
// call per event, in the order in which they were emitted.
//
// The globals are read-only and cannot be redefined. What a call and its answer go through
// between the host and this script is taken once, here, at document start, before any other
// script of the page has run: the transport, JSON.parse and JSON.stringify, the decoder, the take
// function, the promise's then and the typed array's buffer and length. A later script that replaces any of them does not get
// between the host and this script: it never sees an answer's token, so it cannot take an
// answer's bytes in this script's place, and what this script makes of the bytes is what the host
// sent. What becomes of the value once this script has it (the promises that the page awaits) is
// the page's own.
;(() => {
  'use strict'

  if (Object.prototype.hasOwnProperty.call(window, '__VEXA_HOST__')) return

  const apply = Reflect.apply
  const channel = window.webkit?.messageHandlers?.vexa
  const post = channel ? channel.postMessage.bind(channel) : null
  const take = typeof window.__VEXA_HOST_TAKE__ === 'function' ? window.__VEXA_HOST_TAKE__ : null
  const documentId = typeof window.__VEXA_HOST_DOCUMENT__ === 'string' ? window.__VEXA_HOST_DOCUMENT__ : null
  const parse = JSON.parse
  const stringify = JSON.stringify
  const then = Promise.prototype.then
  const Bytes = window.Uint8Array
  const bufferOf = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Bytes.prototype), 'buffer').get
  const byteLengthOf = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get
  // The carried bytes are ASCII (the host escapes every code point beyond it, and what it hands over
  // is nothing else), so a decoder of one character a byte reads them as UTF-8 would, in about half
  // the time.
  const decode = window.TextDecoder.prototype.decode.bind(new window.TextDecoder('latin1'))
  // The memory of the largest answer so far, filled again by the next one that fits: new memory
  // of many megabytes costs the page more than the copy. Only this script sees it, and only
  // while it decodes one answer.
  const MAX_SPARE_BYTES = 64 * 1024 * 1024
  let spare = null

  function parsed(text) {
    try {
      return typeof text === 'string' ? parse(text) : null
    } catch {
      return null
    }
  }

  // The envelope of an answer: the text itself, or the bytes that the host carried beside it.
  function envelopeOf(text) {
    const answer = parsed(text)
    if (answer === null || typeof answer !== 'object' || typeof answer.carried !== 'string') return answer
    // The take function gives a Uint8Array or null, nothing else.
    const bytes = take ? take(answer.carried, spare) : null
    if (bytes === null) throw 'the Vexa Orrin host lost an answer on its way to the page'
    let decoded = null
    try {
      decoded = decode(bytes)
      const buffer = apply(bufferOf, bytes, [])
      if (apply(byteLengthOf, buffer, []) <= MAX_SPARE_BYTES && (spare === null || buffer !== apply(bufferOf, spare, []))) {
        spare = new Bytes(buffer)
      }
    } catch {
      return null
    }
    return parsed(decoded)
  }

  // `message` is made here, with the document among its own members.
  function send(message) {
    if (!post) return Promise.reject('the Vexa Orrin host is not available')
    try {
      return apply(then, post(message), [
        (text) => {
          const answer = envelopeOf(text)
          if (answer === null || typeof answer !== 'object' || typeof answer.ok !== 'boolean') {
            throw 'the Vexa Orrin host gave a malformed answer'
          }
          if (!answer.ok) throw answer.error
          return answer.value
        },
      ])
    } catch (failure) {
      return Promise.reject(failure)
    }
  }

  const VERSION_COMMAND = 'plugin:app|version'

  function invoke(cmd, args = {}) {
    if (typeof cmd !== 'string') return Promise.reject(new TypeError('invoke: the command name must be a text'))
    if (args === null || typeof args !== 'object' || Array.isArray(args)) {
      return Promise.reject(new TypeError('invoke: the arguments must be an object'))
    }
    // The shell's own built-in command, answered by the shell and not by the program.
    if (cmd === VERSION_COMMAND) return version()
    let text
    try {
      text = stringify(args)
    } catch (failure) {
      // A cycle or a BigInt: nothing JSON can carry.
      return Promise.reject(new TypeError(`invoke: the arguments cannot be written as JSON: ${failure?.message ?? failure}`))
    }
    return send({ kind: 'invoke', cmd, args: text, document: documentId })
  }

  function version() {
    return send({ kind: 'version', document: documentId })
  }

  // event name → Map(listener id → handler), in registration order.
  const listeners = new Map()
  let nextListenerId = 1

  function listen(event, handler) {
    if (typeof event !== 'string') return Promise.reject(new TypeError('listen: the event name must be a text'))
    if (typeof handler !== 'function') return Promise.reject(new TypeError('listen: the handler must be a function'))
    const id = nextListenerId++
    if (!listeners.has(event)) listeners.set(event, new Map())
    listeners.get(event).set(id, handler)
    // Registered now, not when the promise settles, so no event emitted after this call is lost.
    return Promise.resolve(() => {
      const handlers = listeners.get(event)
      if (!handlers) return
      handlers.delete(id)
      if (handlers.size === 0) listeners.delete(event)
    })
  }

  function deliver(event, payload) {
    const handlers = listeners.get(event)
    if (!handlers) return
    // A handler added while this event is delivered waits for the next one; a handler removed
    // meanwhile is not called any more. One that throws does not keep the others from the event.
    for (const [id, handler] of [...handlers]) {
      if (!handlers.has(id)) continue
      try {
        handler({ event, payload })
      } catch (error) {
        if (typeof window.reportError === 'function') window.reportError(error)
        else console.error(error)
      }
    }
  }

  const host = Object.freeze({ invoke, listen, version })
  Object.defineProperty(window, '__VEXA_HOST__', { value: host, enumerable: false, writable: false, configurable: false })
  Object.defineProperty(window, '__VEXA_HOST_DELIVER__', {
    value: deliver,
    enumerable: false,
    writable: false,
    configurable: false,
  })
})()
