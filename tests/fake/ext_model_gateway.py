"""The model gateway "/api/coding/llm-gateway" in the fake workbench.

It speaks two wire forms, each streamed (SSE) when the request asks for it:
  POST /v1/responses   the OpenAI Responses API (CodeX CLI)
  POST /v1/messages    the Anthropic Messages API (Claude Code);
                       /v1/messages/count_tokens is answered too
  POST /v1/chat/completions  OpenAI chat completions (DeepSeek-TUI), not
                       streamed: the text "ok"; with the script's "bearer" set,
                       a request without "Authorization: Bearer <bearer>"
                       gets 401, as the workbench refuses it
  GET  /v1/models      a model list with the script's "models" (or one model)
Any other path under it is the workbench's 404.

The workbench script's "gateway" member scripts the answers:
  {"tasks": {"MARKER": [TURN, ...]}, "models": ["id", ...]}
A request belongs to the task whose MARKER its latest user text holding a
marker contains; the n-th turn answers it, n being the number of tool
results that follow that user text (so a resumed conversation starts again at
its own first turn). The last turn repeats. A request of no task (a title, a
probe) gets the plain text "ok". TURN keys:
  text        the final answer
  tools       [{"name", "arguments": {...}}, ...]  tool calls, in order
  status, error   answer with this HTTP status and error message instead
  stall_ms    send the stream's opening event, then wait this long first
"""

import asyncio
import json

PREFIX = "/api/coding/llm-gateway"


def _text_of(content):
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(_text_of(part) for part in content)
    if isinstance(content, dict):
        if content.get("type") in ("tool_result", "function_call_output"):
            return ""
        return _text_of(content.get("text", "")) + _text_of(content.get("content", ""))
    return ""


def _is_tool_result(item):
    kind = item.get("type", "") if isinstance(item, dict) else ""
    return kind.endswith("_output") or kind == "tool_result"


def _pick(tasks, entries):
    """entries: (user text or None, tool results in it) in conversation order."""
    for i in range(len(entries) - 1, -1, -1):
        text = entries[i][0]
        if text is None:
            continue
        for marker, turns in tasks.items():
            if marker in text:
                results = sum(n for _, n in entries[i:])
                return turns[min(results, len(turns) - 1)] if turns else {"text": "ok"}
    return {"text": "ok"}


def responses_entries(body):
    items = body.get("input", [])
    if isinstance(items, str):
        return [(items, 0)]
    out = []
    for item in items:
        if not isinstance(item, dict):
            continue
        if item.get("type", "message") == "message" and item.get("role") == "user":
            out.append((_text_of(item.get("content")), 0))
        elif _is_tool_result(item):
            out.append((None, 1))
    return out


def messages_entries(body):
    out = []
    for message in body.get("messages", []):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        blocks = content if isinstance(content, list) else [content]
        results = sum(1 for b in blocks if _is_tool_result(b))
        text = _text_of(content)
        out.append((text if text else None, results))
    return out


async def _write(writer, status, headers, body=b""):
    head = "HTTP/1.1 %d %s\r\n" % (status, "OK" if status == 200 else "Error")
    head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    writer.write(head.encode("latin-1") + body)
    await writer.drain()


async def _json(writer, status, value):
    body = json.dumps(value).encode("utf-8")
    await _write(writer, status, [("Content-Type", "application/json"), ("Content-Length", str(len(body)))], body)
    return True


async def _sse(writer, events, stall_ms):
    await _write(writer, 200, [("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache"),
                               ("Connection", "close")])
    for i, (name, data) in enumerate(events):
        writer.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode("utf-8"))
        await writer.drain()
        if i == 0 and stall_ms:
            await asyncio.sleep(stall_ms / 1000.0)
    return False


USAGE = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 5,
         "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}


def responses_output(turn, seq):
    out = []
    for i, tool in enumerate(turn.get("tools", [])):
        out.append({"type": "function_call", "id": "fc_%d_%d" % (seq, i), "call_id": "call_%d_%d" % (seq, i),
                    "name": tool["name"], "arguments": json.dumps(tool.get("arguments", {})),
                    "status": "completed"})
    if "text" in turn or not out:
        out.append({"type": "message", "id": "msg_%d" % seq, "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": turn.get("text", ""), "annotations": []}]})
    return out


async def answer_responses(writer, body, turn, seq):
    if "status" in turn:
        kind = "server_error" if turn["status"] >= 500 else "invalid_request_error"
        return await _json(writer, turn["status"], {"error": {"message": turn.get("error", "error"),
                                                              "type": kind, "code": None}})
    rid = "resp_%d" % seq
    output = responses_output(turn, seq)
    response = {"id": rid, "object": "response", "model": body.get("model", ""), "status": "completed",
                "output": output, "usage": USAGE}
    if not body.get("stream"):
        return await _json(writer, 200, response)
    events = [("response.created", {"type": "response.created",
                                    "response": dict(response, status="in_progress", output=[])})]
    for index, item in enumerate(output):
        events.append(("response.output_item.added",
                       {"type": "response.output_item.added", "output_index": index, "item": item}))
        if item["type"] == "message":
            text = item["content"][0]["text"]
            events.append(("response.output_text.delta",
                           {"type": "response.output_text.delta", "item_id": item["id"], "output_index": index,
                            "content_index": 0, "delta": text}))
        events.append(("response.output_item.done",
                       {"type": "response.output_item.done", "output_index": index, "item": item}))
    events.append(("response.completed", {"type": "response.completed", "response": response}))
    return await _sse(writer, events, turn.get("stall_ms"))


def messages_blocks(turn, seq):
    blocks = []
    if "text" in turn or not turn.get("tools"):
        blocks.append({"type": "text", "text": turn.get("text", "")})
    for i, tool in enumerate(turn.get("tools", [])):
        blocks.append({"type": "tool_use", "id": "toolu_%d_%d" % (seq, i), "name": tool["name"],
                       "input": tool.get("arguments", {})})
    return blocks


async def answer_messages(writer, body, turn, seq):
    if "status" in turn:
        kind = "api_error" if turn["status"] >= 500 else "invalid_request_error"
        return await _json(writer, turn["status"], {"type": "error", "error": {"type": kind,
                                                                               "message": turn.get("error", "error")}})
    blocks = messages_blocks(turn, seq)
    stop = "tool_use" if turn.get("tools") else "end_turn"
    message = {"id": "msg_%d" % seq, "type": "message", "role": "assistant", "model": body.get("model", ""),
               "content": blocks, "stop_reason": stop, "stop_sequence": None,
               "usage": {"input_tokens": 10, "output_tokens": 5}}
    if not body.get("stream"):
        return await _json(writer, 200, message)
    events = [("message_start", {"type": "message_start",
                                 "message": dict(message, content=[], stop_reason=None,
                                                 usage={"input_tokens": 10, "output_tokens": 1})})]
    for index, block in enumerate(blocks):
        if block["type"] == "text":
            events.append(("content_block_start", {"type": "content_block_start", "index": index,
                                                   "content_block": {"type": "text", "text": ""}}))
            delta = {"type": "text_delta", "text": block["text"]}
        else:
            events.append(("content_block_start", {"type": "content_block_start", "index": index,
                                                   "content_block": dict(block, input={})}))
            delta = {"type": "input_json_delta", "partial_json": json.dumps(block["input"])}
        events.append(("content_block_delta", {"type": "content_block_delta", "index": index, "delta": delta}))
        events.append(("content_block_stop", {"type": "content_block_stop", "index": index}))
    events.append(("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                     "usage": {"output_tokens": 5}}))
    events.append(("message_stop", {"type": "message_stop"}))
    return await _sse(writer, events, turn.get("stall_ms"))


def register(server):
    state = {"seq": 0}

    async def handler(server, writer, request):
        script = server.load_script().get("gateway", {})
        path = request.path[len(PREFIX):]
        if request.method == "GET" and path == "/v1/models":
            models = script.get("models", ["test-model"])
            return await _json(writer, 200, {"object": "list", "data": [{"id": m, "object": "model"} for m in models]})
        if request.method != "POST":
            return None
        try:
            body = json.loads(request.body or b"{}")
        except ValueError:
            return await _json(writer, 400, {"error": {"message": "body is not JSON"}})
        state["seq"] += 1
        tasks = script.get("tasks", {})
        if path == "/v1/chat/completions":
            bearer = script.get("bearer")
            # One answer a connection: the caller reads to the end.
            if bearer and request.headers.get("authorization") != "Bearer " + bearer:
                await _json(writer, 401, {"error": {"message": "invalid device token"}})
                return False
            await _json(writer, 200, {"id": "chat_%d" % state["seq"], "object": "chat.completion",
                                      "model": body.get("model", ""),
                                      "choices": [{"index": 0, "finish_reason": "stop",
                                                   "message": {"role": "assistant", "content": "ok"}}]})
            return False
        if path == "/v1/messages/count_tokens":
            return await _json(writer, 200, {"input_tokens": 10})
        if path == "/v1/responses":
            return await answer_responses(writer, body, _pick(tasks, responses_entries(body)), state["seq"])
        if path == "/v1/messages":
            return await answer_messages(writer, body, _pick(tasks, messages_entries(body)), state["seq"])
        return None

    server.add_http_handler(PREFIX, handler)
