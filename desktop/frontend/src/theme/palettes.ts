// The six base styles and their palettes: every colour token in both modes. A pack's tokens
// override its base style's colours in the mode they are given for; a token it leaves out keeps
// the base style's.
import { baseStyles, type BaseStyle } from "../api/themes";

// The colour tokens in their editing order (surfaces, borders and text, accent and status), each
// with the CSS custom property the page reads it from.
export const themeTokens = [
  ["bg", "--bg"],
  ["bgSoft", "--bg-soft"],
  ["bgElev", "--bg-elev"],
  ["panel", "--panel"],
  ["sidebar", "--sidebar-bg"],
  ["chat", "--chat-bg"],
  ["workspace", "--workspace-preview-bg"],
  ["workspaceFiles", "--workspace-files-bg"],
  ["border", "--border"],
  ["borderSoft", "--border-soft"],
  ["fg", "--fg"],
  ["fgDim", "--fg-dim"],
  ["fgFaint", "--fg-faint"],
  ["accent", "--accent"],
  ["accentFg", "--accent-fg"],
  ["ok", "--ok"],
  ["warn", "--warn"],
  ["err", "--err"],
] as const;

export type ThemeToken = (typeof themeTokens)[number][0];
export type Palette = Record<ThemeToken, string>;
export type ThemeMode = "dark" | "light";

export type BaseStyleId = BaseStyle;

export function isBaseStyle(id: string): id is BaseStyleId {
  return (baseStyles as readonly string[]).includes(id);
}

// Palettes in token order: bg, bgSoft, bgElev, panel, sidebar, chat, workspace, workspaceFiles,
// border, borderSoft, fg, fgDim, fgFaint, accent, accentFg, ok, warn, err. Graphite's dark mode
// is the look the page had before it had styles, so an unset appearance paints as before.
const table: Record<BaseStyleId, Record<ThemeMode, string>> = {
  graphite: {
    dark: "1a1a2e 1e1e34 22223b 1d1d32 1a1a2e 1a1a2e 1c1c31 1a1a2e 34344f 2a2a43 e6e6f0 9a9ab0 6c6c84 7f8cff 0f1024 6fcf7f e0b050 ff6b6b",
    light: "f6f6fa eeeef4 ffffff f9f9fc ececf3 fbfbfd f3f3f8 efeff5 d4d4e0 e2e2ea 1c1c2b 55556a 84849a 4b57d6 ffffff 25874a a86a00 c8323a",
  },
  aurora: {
    dark: "0f1a1c 132124 18292c 112022 0c1618 0f1b1d 122124 101d1f 264044 1c3235 e2f3f1 9dbcb8 6a8a87 3fd2b4 04201a 5fd68a e6b95a ff7a7a",
    light: "f3faf9 e8f4f2 ffffff f7fcfb e4f1ef fafdfd eef7f5 e9f4f2 c6dedb dbebe9 10282a 47625f 76908d 0e8f7a ffffff 1f8a4c 9a6a00 c43c3c",
  },
  slate: {
    dark: "171b22 1b2029 212733 191e26 13171d 171b22 1a1f28 181c24 2f3745 252c38 e3e8ef 9aa5b5 6b7686 5b9cf0 08172b 62c98a ddb25c f07178",
    light: "f5f7fa edf0f5 ffffff f8fafc e9edf3 fbfcfd f1f4f8 ecf0f5 d0d7e2 e0e5ec 18202c 4f5b6b 7e8897 2f6fd0 ffffff 23864c 9c6b00 c53a42",
  },
  carbon: {
    dark: "101010 151515 1c1c1c 131313 0b0b0b 111111 141414 121212 2c2c2c 202020 ececec a3a3a3 707070 ff7a45 1a0a02 5cc978 f0b44c ff5f5f",
    light: "f7f7f7 efefef ffffff fafafa ebebeb fcfcfc f3f3f3 eeeeee d6d6d6 e4e4e4 161616 525252 858585 d4501c ffffff 21813f 9a6400 c7302f",
  },
  nocturne: {
    dark: "14112a 191533 201b3f 17132f 100d22 15122c 181432 16122e 342c5c 282248 ebe7fb a9a2cc 756e99 a78bfa 170c33 6fd3a0 e8bb63 ff7b93",
    light: "f7f5fd efecfa ffffff faf9fe ebe7f8 fcfbff f3f0fc eeeaf9 d8d1ef e6e1f5 1d1836 565073 868099 6d4fd8 ffffff 23845a 9a6700 c43457",
  },
  amber: {
    dark: "1c1712 221c15 2a2219 1f1914 17130f 1d1813 211b15 1e1913 3d3225 30271d f3ebdf bfae96 8a7b66 f0a830 241703 7ccf7a f0c050 ff7a66",
    light: "fbf7f0 f4eee3 ffffff fcf9f4 f1e9dc fdfbf7 f7f1e7 f3ecdf e0d3bd ebe2d2 2a2116 65553f 93826a b86e00 ffffff 3b7d2c a35f00 c0392b",
  },
};

function decode(row: string): Palette {
  const colours = row.split(" ");
  const out = {} as Palette;
  themeTokens.forEach(([token], i) => {
    out[token] = `#${colours[i] ?? ""}`;
  });
  return out;
}

export const palettes: Record<BaseStyleId, Record<ThemeMode, Palette>> = Object.fromEntries(
  baseStyles.map((id) => [id, { dark: decode(table[id].dark), light: decode(table[id].light) }]),
) as Record<BaseStyleId, Record<ThemeMode, Palette>>;

// The palette of a base style in a mode; an unknown style reads as graphite.
export function paletteOf(style: string, mode: ThemeMode): Palette {
  return { ...palettes[isBaseStyle(style) ? style : "graphite"][mode] };
}
