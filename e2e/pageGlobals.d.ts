// What the suites' page functions reach on the page's window: the hooks ui/app/testHooks.ts installs under the bridge,
// and the few marks a suite sets itself. The hooks stay untyped here so the suites' check does not compile the interface
// a second time; a misspelt hook name is still an error.
type TestHook = any;

interface Window {
  __kalvenorNative: TestHook;
  __kalvenorFrame: TestHook;
  __kalvenorModels: TestHook;
  __kalvenorMonitoring: TestHook;
  __kalvenorKnowledge: TestHook;
  __kalvenorKnowledgeBase: TestHook;
  __kalvenorDevices: TestHook;
  __kalvenorTemplates: TestHook;
  __kalvenorCollection: TestHook;
  __kalvenorConfigHistory: TestHook;
  __kalvenorInspection: TestHook;
  __kalvenorTopology: TestHook;
  __kalvenorIpam: TestHook;
  __kalvenorIpamSources: TestHook;
  __kalvenorTrace: TestHook;
  __kalvenorBatch: TestHook;
  __kalvenorWorkbench: TestHook;
  __kalvenorEnterprise: TestHook;

  // Marks the suites set from their own page functions.
  __received: unknown[];
  __unlisten: () => void;
  __pwned: unknown;
  __inlineRan: boolean;
  __handlerRan: boolean;
  __foreignRan: boolean;
  __ipamScanSeen: string[];
  __ipamScanObserver: MutationObserver;
  __restartTurn: { runId: string | undefined; nodes: string[] };
  __loadingFrames: { splash: { opacity: string; angle: number | null } | null; card: number | null; animated: string[] }[];
  __loadingDone: boolean;
}

// The suites' page functions read the interface's HTML, so a selector answers an HTML element unless a suite casts it
// to a narrower kind (an input, an SVG path).
interface ParentNode {
  querySelector<E extends Element = HTMLElement>(selectors: string): E | null;
  querySelectorAll<E extends Element = HTMLElement>(selectors: string): NodeListOf<E>;
}
