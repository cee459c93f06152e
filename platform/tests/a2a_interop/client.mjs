#!/usr/bin/env node
// Sends one "message/send" with the A2A JavaScript SDK's client and prints the
// answer as one JSON line: {"kind", "role", "text", "result"}.
//   A2A_CARD_URL   the agent's base URL; its card is read from there
//   A2A_RELAY_URL  when set, the JSON-RPC endpoint to send to instead of the
//                  card's URL (the platform's /workspaces/:id/a2a)
//   A2A_CALLER_ID  when set, sent as X-Workspace-ID
//   A2A_TOKEN      when set, sent as the bearer token (never printed)
//   A2A_TEXT       the message text (default "hello")
// Exits 1 with the error on standard error when the exchange fails.
import { randomUUID } from 'node:crypto';
import { ClientFactory, DefaultAgentCardResolver } from '@a2a-js/sdk/client';

const env = process.env;
if (!env.A2A_CARD_URL) {
  console.error('client: A2A_CARD_URL is not set');
  process.exit(2);
}

try {
  const card = await new DefaultAgentCardResolver().resolve(env.A2A_CARD_URL);
  const target = env.A2A_RELAY_URL
    ? { ...card, url: env.A2A_RELAY_URL, preferredTransport: 'JSONRPC', additionalInterfaces: [] }
    : card;
  const client = await new ClientFactory().createFromAgentCard(target);
  const headers = {};
  if (env.A2A_CALLER_ID) headers['X-Workspace-ID'] = env.A2A_CALLER_ID;
  if (env.A2A_TOKEN) headers['Authorization'] = `Bearer ${env.A2A_TOKEN}`;
  const result = await client.sendMessage(
    {
      message: {
        kind: 'message',
        messageId: randomUUID(),
        role: 'user',
        parts: [{ kind: 'text', text: env.A2A_TEXT ?? 'hello' }],
      },
    },
    { serviceParameters: headers, signal: AbortSignal.timeout(30000) },
  );
  const text = (result.parts ?? [])
    .filter((p) => p.kind === 'text')
    .map((p) => p.text)
    .join('');
  console.log(JSON.stringify({ kind: result.kind, role: result.role, text, result }));
} catch (err) {
  console.error(`client: ${err?.stack ?? err}`);
  process.exit(1);
}
