// Asks the connector's local model-call endpoint through the real `openai`
// client and prints what the client made of the answer as one JSON line.
// Usage: node openai_client.cjs BASE_URL API_KEY plain|stream|chunks
const OpenAI = require("openai");

const [baseURL, apiKey, mode] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 30000 });
const tool = (name) => ({
  type: "function",
  function: { name, parameters: { type: "object", properties: { path: { type: "string" } } } },
});
const request = {
  model: "deepseek-chat",
  messages: [{ role: "user", content: "look around" }],
  tools: [tool("read_file"), tool("list_dir")],
};

async function ask() {
  if (mode === "plain") return client.chat.completions.create(request);
  if (mode === "stream") return client.chat.completions.stream(request).finalChatCompletion();
  const chunks = [];
  for await (const chunk of await client.chat.completions.create({ ...request, stream: true })) chunks.push(chunk);
  return chunks;
}

ask().then(
  (answer) => console.log(JSON.stringify({ answer })),
  (e) => console.log(JSON.stringify({ error: String((e && e.message) || e), name: e && e.constructor && e.constructor.name })),
);
