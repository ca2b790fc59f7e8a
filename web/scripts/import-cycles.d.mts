// The check's own interface, for its unit test.
export interface ImportCircle {
  /** The modules of the circle, relative to the web folder, sorted. */
  members: string[];
  /** One closed path through it: the first module again at the end. */
  path: string[];
}

export function findCircles(folders: string[]): { modules: number; circles: ImportCircle[] };
