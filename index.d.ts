/// <reference types="node" />

/** The message of every Error that read() throws or rejects with. */
export type VoskelErrorCode =
  | 'VOSKEL_FILE_INVALID_REQUEST'
  | 'VOSKEL_FILE_OUT_OF_MEMORY'
  | 'VOSKEL_FILE_OPEN_FAILED'
  | 'VOSKEL_FILE_UNSAFE'
  | 'VOSKEL_FILE_READ_FAILED'
  | 'VOSKEL_FILE_TOO_LARGE';

/** An Error from read(): its message is one code; `code` is 'ENOENT' for a missing file. */
export interface VoskelError extends Error {
  message: VoskelErrorCode;
  code?: 'ENOENT';
}

/**
 * The `code` of the Error that loading the package throws (`require` or
 * `import`): 'VOSKEL_UNSUPPORTED_PLATFORM' where it has no module for the
 * platform, architecture or C library (and no JavaScript read either: only
 * Linux and Windows lack one), none that the system will load here, or a
 * Windows host not named node.exe, 'VOSKEL_MODULE_MISSING' where it has one
 * and the file is not there, is cut short, or lies inside an archive. Its
 * message is one line that names the case.
 */
export type VoskelLoadErrorCode = 'VOSKEL_UNSUPPORTED_PLATFORM' | 'VOSKEL_MODULE_MISSING';

/**
 * Reads the whole plain file at `path` off the JavaScript thread.
 *
 * Throws a VoskelError ('VOSKEL_FILE_INVALID_REQUEST') unless called with
 * exactly one non-empty string without NULs. The promise rejects with a
 * VoskelError for a file that is missing or cannot be opened, a final
 * symbolic link or reparse point, a directory, pipe or device, a file over
 * 512 MiB, and a failed read.
 *
 * The rest parameter of type `never` makes passing `read` itself as a
 * callback that is given more arguments a type error: `files.map(read)`
 * calls it with three and would throw while the array is built, so write
 * `files.map((f) => read(f))`.
 */
export function read(path: string, ...rest: never[]): Promise<Buffer>;
