;; Counts its updates in the persistent store under "count".
(module
  (import "env" "host_save" (func $save (param i32 i32 i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "count")
  (global $n (mut i32) (i32.const 0))

  ;; Writes the decimal digits of $v at 16 and returns their count.
  (func $itoa (param $v i32) (result i32)
    (local $len i32) (local $t i32) (local $i i32)
    (local.set $t (local.get $v))
    (loop $count
      (local.set $len (i32.add (local.get $len) (i32.const 1)))
      (local.set $t (i32.div_u (local.get $t) (i32.const 10)))
      (br_if $count (local.get $t)))
    (local.set $i (local.get $len))
    (loop $digits
      (local.set $i (i32.sub (local.get $i) (i32.const 1)))
      (i32.store8 (i32.add (i32.const 16) (local.get $i))
                  (i32.add (i32.const 48) (i32.rem_u (local.get $v) (i32.const 10))))
      (local.set $v (i32.div_u (local.get $v) (i32.const 10)))
      (br_if $digits (local.get $i)))
    (local.get $len))

  (func (export "update")
    (global.set $n (i32.add (global.get $n) (i32.const 1)))
    (call $save (i32.const 0) (i32.const 5) (i32.const 16) (call $itoa (global.get $n)))))
