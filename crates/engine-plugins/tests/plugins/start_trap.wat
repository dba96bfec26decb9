;; Its start function divides by zero, so it never finishes instantiating.
(module
  (import "env" "host_quit" (func $quit))
  (func $start
    (drop (i32.div_u (i32.const 1) (i32.const 0))))
  (start $start)
  (func (export "init") (call $quit))
  (func (export "update")))
