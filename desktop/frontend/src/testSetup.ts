// Test-environment fixes of the emulated DOM, where it departs from the browsers' behaviour that
// the front end's libraries rely on.

// The emulated Node.prototype.nodeName getter answers "" and each node class overrides it; in a
// browser the one getter on Node.prototype answers for every node. The HTML purifier reads the
// name through Node.prototype's getter (so a page cannot shadow it), and would see no names.
const nameOf = (node: Node): unknown =>
  Reflect.get(Node.prototype, "nodeName", node);
if (nameOf(document.createElement("b")) === "") {
  Object.defineProperty(Node.prototype, "nodeName", {
    configurable: true,
    get(this: Node): string {
      for (let p: object | null = Object.getPrototypeOf(this) as object | null; p && p !== Node.prototype;
        p = Object.getPrototypeOf(p) as object | null) {
        const own = Object.getOwnPropertyDescriptor(p, "nodeName");
        if (own?.get) return own.get.call(this) as string;
      }
      return "";
    },
  });
}

// The emulated NodeIterator loses its place when the node it last returned is removed, so a
// walk that removes what it visits (as the purifier's does) ends early. In a browser the
// iterator steps back to the node before the removed one and goes on from there. This one does
// the same for forward walks, the only kind the front end's libraries make.
function following(node: Node, root: Node): Node | null {
  if (node.firstChild) return node.firstChild;
  for (let n: Node | null = node; n && n !== root; n = n.parentNode) {
    if (n.nextSibling) return n.nextSibling;
  }
  return null;
}

function preceding(node: Node, root: Node): Node {
  if (node === root) return root;
  let n = node.previousSibling;
  if (!n) return node.parentNode ?? root;
  while (n.lastChild) n = n.lastChild;
  return n;
}

class ForwardNodeIterator {
  private reference: Node | null = null;
  private before: Node;

  constructor(
    readonly root: Node,
    readonly whatToShow: number,
    readonly filter: NodeFilter | null,
  ) {
    this.before = root;
  }

  private accepts(node: Node): boolean {
    if ((this.whatToShow & (1 << (node.nodeType - 1))) === 0) return false;
    const f = this.filter;
    if (!f) return true;
    const verdict = typeof f === "function" ? f(node) : f.acceptNode(node);
    return verdict === NodeFilter.FILTER_ACCEPT;
  }

  nextNode(): Node | null {
    let n: Node | null;
    if (this.reference === null) {
      n = this.root;
    } else {
      const from = this.root.contains(this.reference) ? this.reference : this.before;
      n = following(this.root.contains(from) ? from : this.root, this.root);
    }
    for (; n; n = following(n, this.root)) {
      if (!this.accepts(n)) continue;
      this.reference = n;
      this.before = preceding(n, this.root);
      return n;
    }
    return null;
  }
}

// Patched where the documents' own method lives (the emulation's window has its own classes).
let owner: object | null = document;
while (owner && !Object.prototype.hasOwnProperty.call(owner, "createNodeIterator")) {
  owner = Object.getPrototypeOf(owner) as object | null;
}
Object.defineProperty(owner ?? Document.prototype, "createNodeIterator", {
  configurable: true,
  writable: true,
  value: function createNodeIterator(
    root: Node,
    whatToShow = 0xffffffff,
    filter: NodeFilter | null = null,
  ): NodeIterator {
    return new ForwardNodeIterator(root, whatToShow, filter) as unknown as NodeIterator;
  },
});

// The emulated elements lack the drag and drop event handler properties ("ondragstart", ...)
// that every browser's have. Preact tells a DOM event's name by such a property: without it a
// listener of onDragStart would be registered for "DragStart", which no drag ever fires.
const dragHandlers = [
  "ondrag",
  "ondragstart",
  "ondragenter",
  "ondragover",
  "ondragleave",
  "ondrop",
  "ondragend",
];
for (const name of dragHandlers) {
  if (!(name in HTMLElement.prototype)) {
    Object.defineProperty(HTMLElement.prototype, name, {
      value: null,
      writable: true,
      configurable: true,
    });
  }
}
