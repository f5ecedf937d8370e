import { describe, expect, it } from "vitest";
import type { MarketplaceEntry } from "../api/catalogue";
import { commandLine, fieldsInput, marketplaceInput, uniqueServerName, type ServerFields } from "./mcpInput";

const entry = (extra: Partial<MarketplaceEntry> = {}): MarketplaceEntry => ({
  name: "io.github.acme/tools",
  suggestedName: "tools",
  installable: true,
  transport: "stdio",
  command: "npx",
  args: ["-y", "@acme/tools@1.2.0"],
  ...extra,
});

describe("registry installation", () => {
  it.each<[string, Partial<MarketplaceEntry>, string[], string]>([
    ["the suggested name", {}, [], "tools"],
    ["taken names counted on", {}, ["tools", "tools-2", "other"], "tools-3"],
    ["the registry name's last part without a suggestion", { suggestedName: " " }, ["tools"], "tools-2"],
    ["a fallback name", { name: "io.github.acme/", suggestedName: "" }, [], "mcp-server"],
  ])("names the server by %s", (_, extra, taken, want) => {
    expect(marketplaceInput(entry(extra), taken).name).toBe(want);
  });

  it("sends the launch and nothing else", () => {
    const e = entry({ url: "https://ignored.example.test" });
    const input = marketplaceInput(e, []);
    expect(input).toEqual({
      name: "tools",
      transport: "stdio",
      command: "npx",
      args: ["-y", "@acme/tools@1.2.0"],
      url: "",
      env: null,
      headers: null,
      autoStart: null,
      callTimeoutSeconds: null,
      toolTimeoutSeconds: null,
    });
    // A copy: the entry's arguments are not the input's.
    input.args.push("x");
    expect(e.args).toHaveLength(2);
    const remote = marketplaceInput(
      entry({ transport: "sse", url: "https://mcp.example.test/sse", command: "npx" }),
      [],
    );
    expect([remote.transport, remote.command, remote.args, remote.url]).toEqual([
      "sse",
      "",
      [],
      "https://mcp.example.test/sse",
    ]);
    // No transport given: stdio.
    const bare = entry();
    delete bare.transport;
    expect(marketplaceInput(bare, []).transport).toBe("stdio");
  });

  it("makes names unique by counting from 2", () => {
    expect(uniqueServerName("a", ["a", "a-2", "a-4"])).toBe("a-3");
  });
});

describe("command lines", () => {
  it.each<[string, string[], string]>([
    ["npx", ["-y", "@acme/tools@1.2.0"], "npx -y @acme/tools@1.2.0"],
    [" /opt/my tool ", ["a b", "it's", ""], "/opt/my tool 'a b' 'it'\\''s' ''"],
    ["uvx", ["--from", "x;rm -rf ~"], "uvx --from 'x;rm -rf ~'"],
  ])("%s %j reads %s", (command, args, want) => {
    expect(commandLine(command, args)).toBe(want);
  });
});

describe("form input", () => {
  const fields = (extra: Partial<ServerFields> = {}): ServerFields => ({
    name: " files ",
    transport: "stdio",
    command: " node ",
    args: "server.js\n\n --root=/tmp \r\n",
    url: "https://left.example.test",
    env: [
      { key: " TOKEN ", value: "s3cret" },
      { key: "", value: "dropped" },
    ],
    headers: [{ key: "Authorization", value: "Bearer x" }],
    callTimeout: "30",
    ...extra,
  });

  it("sends a stdio server's launch and environment, a remote one's address and headers", () => {
    expect(fieldsInput(fields())).toEqual({
      name: "files",
      transport: "stdio",
      command: "node",
      args: ["server.js", " --root=/tmp "],
      url: "",
      env: { TOKEN: "s3cret" },
      headers: null,
      autoStart: null,
      callTimeoutSeconds: 30,
      toolTimeoutSeconds: null,
    });
    const remote = fieldsInput(fields({ transport: "http", url: " https://mcp.example.test/mcp ", callTimeout: "x" }));
    expect([remote.command, remote.args, remote.url, remote.env, remote.headers, remote.callTimeoutSeconds]).toEqual([
      "",
      [],
      "https://mcp.example.test/mcp",
      null,
      { Authorization: "Bearer x" },
      null,
    ]);
  });

  it.each<[string, Partial<ServerFields>, number | undefined, number | null]>([
    ["a time-out left as it was", { callTimeout: "30" }, 30, null],
    ["a cleared time-out", { callTimeout: "" }, 30, 0],
    ["a changed time-out", { callTimeout: "45" }, 30, 45],
    ["no time-out before or after", { callTimeout: "" }, undefined, null],
  ])("an edit sends %s", (_, extra, was, want) => {
    const input = fieldsInput(fields({ ...extra, env: [] }), was === undefined ? {} : { callTimeoutSeconds: was });
    expect(input.callTimeoutSeconds).toBe(want);
    // Values never typed leave the server's own alone.
    expect(input.env).toBeNull();
  });
});
