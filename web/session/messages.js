/*
 * The catalogue of the sealed messages between the session window and the agent: every message either
 * side may seal, with its type and action (or its kind, for the binary ones), which way it goes, its
 * members in the order they are written, the page file that sends or handles it, and every limit that
 * bounds one of them, with the reason for the limit and what each side does at it.
 *
 * This is the one home of those limits: the engine's parts read them from here, and the page's unit
 * tests and the simulated computer's tests check the engine and the agent against this table.
 *
 * The text between the two backticks is plain JSON, parsed as such when the page loads, so that a tool
 * in any language reads exactly what the page reads (the simulated computer's tests take the file as it
 * is and parse that text). It holds no backtick and no "${".
 *
 * What the entries say:
 *   limits.NAME   value, measure (what is counted: "codePoints", "utf16Units", "characters", "bytes",
 *                 "magnitude" for a number bounded either way, or "count" for a number that counts up from
 *                 0, or for a list the number of its items) and unit in words; viewer and agent say
 *                 what each side does at the limit (absent: that side does nothing about it); reason says
 *                 why the limit exists. A window sized to the link has value as its largest size, least
 *                 as its smallest, and queueMs: how many milliseconds of the link's traffic it lets wait
 *                 in line beyond what one round trip carries (see the viewer's and agent's lines).
 *   messages[]    kind "JSON" (type, action when it has one) or "FRAME"/"FILE" (raw bytes, no members);
 *                 direction "to-agent" or "to-viewer"; owner: the page file (web/session/OWNER.js)
 *                 that sends it or that it is dispatched to; fields: the members after type and action,
 *                 in order, each with its type ("text", "integer", "boolean", "texts" for a list of texts,
 *                 "list" for a list of records with fields of their own), and where it applies
 *                 optional, values (the only values it takes), min/max (a number, or "width - 1",
 *                 "height - 1" of the last screen report), limit (a name in limits); limits: the
 *                 limits of a binary message's bytes or of its pacing, or of what the viewer keeps of
 *                 the messages of its kind. lane, for what the viewer seals:
 *                 where it waits to be sealed: "input" (the technician's input, and the clipboard text a
 *                 paste right after it must find there), "control" (acknowledgements, requests, chat),
 *                 "bulk" (file pieces); the next message sealed is the oldest of the first lane that has
 *                 one, so input never waits behind file pieces, and within a lane the order is the
 *                 order of the calls.
 *
 * Classic script: its one global is NimbMessages, the parsed catalogue, frozen.
 */
'use strict';

(function (global) {
  const CATALOGUE = String.raw`{
  "limits": {
    "textPiece": {
      "value": 16,
      "measure": "codePoints",
      "unit": "code points",
      "viewer": "typed and composed text goes out in pieces of at most this many characters, in order",
      "agent": "refuses a longer text and an empty one",
      "reason": "a paste or an input method's commit becomes several short messages that the remote computer types as they come, and no single message asks it to type more than a short burst"
    },
    "wheelDelta": {
      "value": 1200,
      "measure": "magnitude",
      "unit": "wheel units either way (120 a notch)",
      "viewer": "each 30 ms batch of wheel distance is clamped to it; the rest of the batch is dropped, not carried over",
      "agent": "refuses a larger delta",
      "reason": "ten notches a batch: a flung wheel or a runaway touchpad cannot throw the remote screen arbitrarily far"
    },
    "keyCode": {
      "value": 32,
      "measure": "characters",
      "unit": "characters, letters and digits only",
      "agent": "refuses a longer key code, or one with any other character",
      "reason": "key codes are the short W3C names (KeyA, ControlLeft, NumpadEnter); anything else is not a key"
    },
    "filePiece": {
      "value": 262144,
      "measure": "bytes",
      "unit": "bytes",
      "viewer": "an upload goes in pieces of exactly this size, the last one the rest",
      "agent": "refuses a larger piece and drops the file",
      "reason": "each piece is sealed in one call and held in memory once; a quarter of a MiB keeps both short, so that input sealed behind a piece waits little"
    },
    "uploadWindow": {
      "value": 16777216,
      "least": 524288,
      "queueMs": 4,
      "measure": "bytes",
      "unit": "bytes (two pieces at least, 64 at most)",
      "viewer": "sized to the link as the upload goes: the fastest rate at which the agent acknowledged the last pieces, times the shortest round trip of a piece plus queueMs, within least and value; a further piece is sent only while fewer bytes than that wait for the agent's acknowledgement",
      "reason": "enough in flight to keep a fast or distant link busy, and no more than a few milliseconds of it queued ahead of the mouse and keyboard messages that follow on the same connection; at least two pieces, so that one is on its way while the next is acknowledged"
    },
    "downloadPiece": {
      "value": 262144,
      "measure": "bytes",
      "unit": "bytes",
      "viewer": "takes pieces of any size",
      "agent": "sends a download in pieces of this size, the last one the rest",
      "reason": "the same as for an upload's pieces: short seals, one piece in memory, frames and replies not held up behind it"
    },
    "downloadWindow": {
      "value": 16777216,
      "least": 524288,
      "queueMs": 4,
      "measure": "bytes",
      "unit": "bytes (two pieces at least, 64 at most)",
      "viewer": "acknowledges every piece at once with the running byte count",
      "agent": "sized to the link as the download goes, as the viewer sizes an upload's: the fastest rate at which the viewer acknowledged the last pieces, times the shortest round trip of a piece plus queueMs, within least and value; a further piece goes only while fewer bytes than that wait for the viewer's acknowledgement",
      "reason": "enough in flight to keep the link busy, and no more than a few milliseconds of it queued ahead of the frames and replies that share the channel"
    },
    "clipboard": {
      "value": 262144,
      "measure": "utf16Units",
      "unit": "UTF-16 code units",
      "viewer": "refuses a longer text: nothing is sent, and the window does not offer it again; a longer text from the agent is dropped and never reaches this computer's clipboard",
      "reason": "the window pushes the clipboard by itself, every second; a bound keeps a copied document dump from being shipped unasked, and from holding up the input sealed behind it; the same bound keeps a remote computer from filling this one's clipboard and memory"
    },
    "chat": {
      "value": 2000,
      "measure": "utf16Units",
      "unit": "UTF-16 code units",
      "viewer": "a message is cut to this length, never between the two halves of a character, both ways; the chat input holds no more",
      "reason": "a chat line is read by a person in a small panel on the remote computer, or here"
    },
    "chatHistory": {
      "value": 500,
      "measure": "count",
      "unit": "messages",
      "viewer": "the chat panel keeps the newest messages; the older ones go, and a line at the top says how many",
      "reason": "a remote computer that sends message after message must not grow the window without end"
    },
    "screenSize": {
      "value": 32768,
      "measure": "count",
      "unit": "pixels on each side",
      "viewer": "a screen report with a wider or taller screen is ignored",
      "reason": "beyond any desktop, even several monitors side by side; a larger size is a lie that the pointer would be mapped to"
    },
    "monitors": {
      "value": 64,
      "measure": "count",
      "unit": "monitors (and the index of the one shown)",
      "viewer": "a report of more monitors is taken as this many, and a shown monitor beyond the last as the last",
      "reason": "each monitor is an entry of the window's selector: millions of them stopped the window and the console for tens of seconds"
    },
    "listingEntries": {
      "value": 2000,
      "measure": "count",
      "unit": "entries of one folder listing",
      "viewer": "shows the first ones, then a line that says how many more the folder holds; malformed entries are skipped and not counted",
      "reason": "each entry is a row of the file browser; a folder of many thousands of files would hold up the window while it is drawn"
    },
    "downloadHeld": {
      "value": 8388608,
      "measure": "bytes",
      "unit": "bytes",
      "viewer": "received pieces are gathered in the page up to this many bytes, then handed to the browser's file storage as one part of the file to save",
      "reason": "a download of any size keeps the page's memory bounded; the file is put together from the parts when it is saved"
    }
  },
  "messages": [
    {
      "kind": "JSON", "type": "screen", "direction": "to-viewer", "owner": "core",
      "means": "the remote screen: its size, platform, capabilities and monitors; the first one makes the session joined, and it comes again whenever a value changes",
      "fields": [
        { "name": "width", "type": "integer", "min": 0, "limit": "screenSize" },
        { "name": "height", "type": "integer", "min": 0, "limit": "screenSize" },
        { "name": "platform", "type": "text", "optional": true },
        { "name": "caps", "type": "texts", "optional": true, "values": ["file", "clipboard", "download", "monitors", "chat"] },
        { "name": "monitors", "type": "integer", "optional": true, "min": 0, "limit": "monitors" },
        { "name": "monitor", "type": "integer", "optional": true, "min": 0, "limit": "monitors" }
      ]
    },
    {
      "kind": "FRAME", "direction": "to-viewer", "owner": "display",
      "means": "one complete JPEG image of the remote screen; the agent sends another only when the acknowledgements leave room"
    },
    {
      "kind": "JSON", "type": "ack", "direction": "to-agent", "owner": "display", "lane": "control",
      "means": "one frame has been shown, has failed to decode, or was replaced before it was shown: exactly one for every frame",
      "fields": []
    },
    {
      "kind": "JSON", "type": "monitor", "direction": "to-agent", "owner": "display", "lane": "control",
      "means": "show another monitor (0 is the main one); the agent answers with a screen report",
      "fields": [
        { "name": "monitor", "type": "integer", "min": 0 }
      ]
    },
    {
      "kind": "JSON", "type": "input", "action": "move", "direction": "to-agent", "owner": "input", "lane": "input",
      "means": "the pointer moved over the remote screen",
      "fields": [
        { "name": "x", "type": "integer", "min": 0, "max": "width - 1" },
        { "name": "y", "type": "integer", "min": 0, "max": "height - 1" },
        { "name": "key", "type": "text", "values": ["left"] }
      ]
    },
    {
      "kind": "JSON", "type": "input", "action": "down", "direction": "to-agent", "owner": "input", "lane": "input",
      "means": "a mouse button was pressed",
      "fields": [
        { "name": "x", "type": "integer", "min": 0, "max": "width - 1" },
        { "name": "y", "type": "integer", "min": 0, "max": "height - 1" },
        { "name": "key", "type": "text", "values": ["left", "right", "middle"] }
      ]
    },
    {
      "kind": "JSON", "type": "input", "action": "up", "direction": "to-agent", "owner": "input", "lane": "input",
      "means": "a mouse button was released",
      "fields": [
        { "name": "x", "type": "integer", "min": 0, "max": "width - 1" },
        { "name": "y", "type": "integer", "min": 0, "max": "height - 1" },
        { "name": "key", "type": "text", "values": ["left", "right", "middle"] }
      ]
    },
    {
      "kind": "JSON", "type": "input", "action": "wheel", "direction": "to-agent", "owner": "input", "lane": "input",
      "means": "vertical wheel; positive scrolls up, away from the user",
      "fields": [
        { "name": "x", "type": "integer", "min": 0, "max": "width - 1" },
        { "name": "y", "type": "integer", "min": 0, "max": "height - 1" },
        { "name": "delta", "type": "integer", "limit": "wheelDelta" }
      ]
    },
    {
      "kind": "JSON", "type": "input", "action": "hwheel", "direction": "to-agent", "owner": "input", "lane": "input",
      "means": "horizontal wheel; positive scrolls right",
      "fields": [
        { "name": "x", "type": "integer", "min": 0, "max": "width - 1" },
        { "name": "y", "type": "integer", "min": 0, "max": "height - 1" },
        { "name": "delta", "type": "integer", "limit": "wheelDelta" }
      ]
    },
    {
      "kind": "JSON", "type": "input", "action": "keydown", "direction": "to-agent", "owner": "input", "lane": "input",
      "means": "a key went down, by its physical key code (again for each automatic repeat)",
      "fields": [
        { "name": "key", "type": "text", "limit": "keyCode" }
      ]
    },
    {
      "kind": "JSON", "type": "input", "action": "keyup", "direction": "to-agent", "owner": "input", "lane": "input",
      "means": "a key went up",
      "fields": [
        { "name": "key", "type": "text", "limit": "keyCode" }
      ]
    },
    {
      "kind": "JSON", "type": "input", "action": "text", "direction": "to-agent", "owner": "input", "lane": "input",
      "means": "text to type, from the keyboard sink: characters typed without a shortcut modifier, dead keys and input methods included",
      "fields": [
        { "name": "text", "type": "text", "limit": "textPiece" }
      ]
    },
    {
      "kind": "JSON", "type": "file", "action": "begin", "direction": "to-agent", "owner": "transfers", "lane": "control",
      "means": "a file is coming",
      "fields": [
        { "name": "name", "type": "text" },
        { "name": "size", "type": "integer", "min": 0 }
      ]
    },
    {
      "kind": "JSON", "type": "file", "action": "ready", "direction": "to-viewer", "owner": "transfers",
      "means": "the agent takes the file; pieces may flow",
      "fields": []
    },
    {
      "kind": "FILE", "direction": "to-agent", "owner": "transfers", "lane": "bulk",
      "means": "the next piece of the running upload, in file order, with no header",
      "limits": ["filePiece", "uploadWindow"]
    },
    {
      "kind": "JSON", "type": "file", "action": "ack", "direction": "to-viewer", "owner": "transfers",
      "means": "the bytes of the upload received so far",
      "fields": [
        { "name": "size", "type": "integer", "min": 0 }
      ]
    },
    {
      "kind": "JSON", "type": "file", "action": "end", "direction": "to-agent", "owner": "transfers", "lane": "control",
      "means": "every byte has been sent and acknowledged",
      "fields": []
    },
    {
      "kind": "JSON", "type": "file", "action": "done", "direction": "to-viewer", "owner": "transfers",
      "means": "the file is stored, under this name, in this folder",
      "fields": [
        { "name": "name", "type": "text" },
        { "name": "text", "type": "text" }
      ]
    },
    {
      "kind": "JSON", "type": "file", "action": "error", "direction": "to-viewer", "owner": "transfers",
      "means": "the agent refused or failed the file",
      "fields": [
        { "name": "error", "type": "text" }
      ]
    },
    {
      "kind": "JSON", "type": "file", "action": "cancel", "direction": "to-agent", "owner": "transfers", "lane": "control",
      "means": "the upload was cancelled, or could not be read to its end",
      "fields": []
    },
    {
      "kind": "JSON", "type": "fs", "action": "list", "direction": "to-agent", "owner": "transfers", "lane": "control",
      "means": "list a folder; the empty path asks for the places (shortcuts and drives)",
      "fields": [
        { "name": "text", "type": "text" }
      ]
    },
    {
      "kind": "JSON", "type": "fs", "action": "list", "direction": "to-viewer", "owner": "transfers",
      "means": "the listing of the oldest folder asked for (the viewer takes any action but error as a listing); the window opens parent for its up button",
      "fields": [
        { "name": "path", "type": "text" },
        { "name": "parent", "type": "text" },
        { "name": "entries", "type": "list", "limit": "listingEntries", "fields": [
          { "name": "name", "type": "text" },
          { "name": "path", "type": "text" },
          { "name": "dir", "type": "boolean" },
          { "name": "size", "type": "integer", "min": 0 },
          { "name": "mod", "type": "text" }
        ] }
      ]
    },
    {
      "kind": "JSON", "type": "fs", "action": "error", "direction": "to-viewer", "owner": "transfers",
      "means": "the oldest folder asked for cannot be listed",
      "fields": [
        { "name": "error", "type": "text" }
      ]
    },
    {
      "kind": "JSON", "type": "download", "action": "get", "direction": "to-agent", "owner": "transfers", "lane": "control",
      "means": "send this remote file",
      "fields": [
        { "name": "text", "type": "text" }
      ]
    },
    {
      "kind": "JSON", "type": "download", "action": "begin", "direction": "to-viewer", "owner": "transfers",
      "means": "the file is coming, under this name and of this size: the name is the one of the entry asked for, and exactly this many bytes follow (the viewer saves nothing otherwise)",
      "fields": [
        { "name": "name", "type": "text" },
        { "name": "size", "type": "integer", "min": 0 }
      ]
    },
    {
      "kind": "FILE", "direction": "to-viewer", "owner": "transfers",
      "means": "the next piece of the running download, with no header",
      "limits": ["downloadPiece", "downloadWindow", "downloadHeld"]
    },
    {
      "kind": "JSON", "type": "download", "action": "ack", "direction": "to-agent", "owner": "transfers", "lane": "control",
      "means": "the bytes of the download received so far, sent after every piece",
      "fields": [
        { "name": "size", "type": "integer", "min": 0 }
      ]
    },
    {
      "kind": "JSON", "type": "download", "action": "end", "direction": "to-viewer", "owner": "transfers",
      "means": "all pieces have been sent",
      "fields": []
    },
    {
      "kind": "JSON", "type": "download", "action": "error", "direction": "to-viewer", "owner": "transfers",
      "means": "the agent cannot send the file",
      "fields": [
        { "name": "error", "type": "text" }
      ]
    },
    {
      "kind": "JSON", "type": "download", "action": "cancel", "direction": "to-agent", "owner": "transfers", "lane": "control",
      "means": "the technician cancelled the download",
      "fields": []
    },
    {
      "kind": "JSON", "type": "clipboard", "direction": "to-agent", "owner": "clipboard", "lane": "input",
      "means": "this computer's clipboard text",
      "fields": [
        { "name": "text", "type": "text", "limit": "clipboard" }
      ]
    },
    {
      "kind": "JSON", "type": "clipboard", "direction": "to-viewer", "owner": "clipboard",
      "means": "the remote computer's clipboard text",
      "fields": [
        { "name": "text", "type": "text", "limit": "clipboard" }
      ]
    },
    {
      "kind": "JSON", "type": "chat", "direction": "to-agent", "owner": "chat", "lane": "control",
      "means": "a chat message to the person at the remote computer",
      "fields": [
        { "name": "text", "type": "text", "limit": "chat" }
      ]
    },
    {
      "kind": "JSON", "type": "chat", "direction": "to-viewer", "owner": "chat",
      "means": "a chat message from the person at the remote computer",
      "fields": [
        { "name": "text", "type": "text", "limit": "chat" }
      ],
      "limits": ["chatHistory"]
    }
  ]
}`;

  function deepFreeze(value) {
    if (value && typeof value === 'object') {
      for (const v of Object.values(value)) deepFreeze(v);
      Object.freeze(value);
    }
    return value;
  }

  global.NimbMessages = deepFreeze(JSON.parse(CATALOGUE));
})(window);
