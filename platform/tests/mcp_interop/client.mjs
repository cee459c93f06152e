#!/usr/bin/env node
// Connects to the platform's MCP bridge with the MCP JavaScript SDK's client
// over its Streamable HTTP transport, lists the tools, makes the calls asked
// for, and prints one JSON line:
//   {"server": {...}, "protocolVersion", "tools": [names], "calls": [...]}
// where each call is {"text"} (its text content) or {"error"} (the message of
// the error the SDK raised).
//   MCP_URL    the bridge, "<base>/workspaces/<id>/mcp"
//   MCP_TOKEN  the workspace's bearer token, sent on every request (never printed)
//   MCP_CALLS  a JSON array of {"name", "arguments"} (default [])
// Exits 1 with the error (and its code) on standard error when connecting or
// listing fails.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const env = process.env;
if (!env.MCP_URL) {
  console.error('client: MCP_URL is not set');
  process.exit(2);
}

const headers = env.MCP_TOKEN ? { Authorization: `Bearer ${env.MCP_TOKEN}` } : {};
const transport = new StreamableHTTPClientTransport(new URL(env.MCP_URL), {
  requestInit: { headers },
});
const client = new Client({ name: 'tolvanix-mcp-interop', version: '1.0.0' });
const timeout = { timeout: 30000 };

try {
  await client.connect(transport, timeout);
  const { tools } = await client.listTools({}, timeout);
  const calls = [];
  for (const call of JSON.parse(env.MCP_CALLS ?? '[]')) {
    try {
      const result = await client.callTool(
        { name: call.name, arguments: call.arguments ?? {} },
        undefined,
        timeout,
      );
      const text = (result.content ?? [])
        .filter((c) => c.type === 'text')
        .map((c) => c.text)
        .join('');
      calls.push(result.isError ? { error: text } : { text });
    } catch (err) {
      calls.push({ error: String(err?.message ?? err) });
    }
  }
  console.log(
    JSON.stringify({
      server: client.getServerVersion(),
      protocolVersion: transport.protocolVersion ?? null,
      tools: tools.map((t) => t.name),
      calls,
    }),
  );
  await client.close();
} catch (err) {
  // The SDK's HTTP errors carry the status as their code.
  const code = err?.code !== undefined ? `code ${err.code}: ` : '';
  console.error(`client: ${code}${err?.stack ?? err}`);
  process.exit(1);
}
