// The page side of the page bridge and the form of its answers. A page calls
// window.__tarvixBridge.invoke(command, args); the script posts
// {key, id, command, address, args} to the "tarvix" message handler and
// settles the call's promise from the reply that carries the same id. A reply
// without one (a dropped call) settles nothing: the call stays pending.
#include <cstdio>

#include "shell/shell.hpp"

namespace tarvix::shell {

namespace {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The key and the handler are taken before any script of the page runs, and
// live only inside this closure.
constexpr std::string_view k_script_head = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.tarvix;
  if (!handler) return;
  const send = handler.postMessage.bind(handler);
  const clone = window.structuredClone;
  const key = )JS";
constexpr std::string_view k_script_tail = R"JS(;
  const address = String(location.href);
  let last = 0;
  // Arguments that cannot be copied to the shell (a function, a Symbol, a
  // DOM node, nesting too deep) fail the call at once. They are copied here
  // first, as the message would be: WebKit drops a message it cannot copy
  // without a word, and its promise would never settle.
  const unsendable = 'the arguments cannot be sent to the shell';
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = ++last;
    let sent;
    try {
      const message = {key, id, command: String(command), address,
                       args: args === undefined ? null : clone ? clone(args) : args};
      sent = send(message);
    } catch (e) {
      reject(unsendable);
      return;
    }
    sent.then(answer => {
      if (!answer || typeof answer !== 'object' || answer.id !== id) return;
      if (answer.ok) resolve(answer.value); else reject(answer.error);
    }, () => reject(unsendable));
  });
  Object.defineProperty(window, '__tarvixBridge', {value: Object.freeze({invoke})});
  // Printing is a command of the web view, asked for like any other, and refused.
  window.print = () => { invoke('webview.print').catch(() => {}); };
})();)JS";

}  // namespace

std::string page_bridge_script(std::string_view key) {
  std::string script(k_script_head);
  script += json_string(key);
  script += k_script_tail;
  return script;
}

std::optional<std::string> page_bridge_reply(std::int64_t id, const PageAnswer& answer) {
  const std::string head = "{\"id\":" + std::to_string(id);
  switch (answer.kind) {
    case PageAnswer::Kind::none:
      return std::nullopt;
    case PageAnswer::Kind::value:
      return head + ",\"ok\":true,\"value\":" + answer.text + "}";
    case PageAnswer::Kind::error:
      return head + ",\"ok\":false,\"error\":" + json_string(answer.text) + "}";
  }
  return std::nullopt;
}

}  // namespace tarvix::shell
