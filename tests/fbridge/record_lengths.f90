! Hidden lengths as gfortran passes them, seen by the recording stand-in of
! the stubs: substrings of a large allocatable string (which costs only
! address space) of lengths 0, 2**32 + 7, 2**31 + 5 and 2**32.  The stub
! must get the low 32 bits in the copy and all 64 bits by value, and the odd
! positions of SFGNVARS_BYNAME and SFN2INDICES must hold.
program record_lengths
  use, intrinsic :: iso_c_binding, only: c_int32_t, c_intptr_t, c_int64_t
  implicit none
  interface
    subroutine recorder_reset(copies, result) bind(C, name='recorder_reset')
      import :: c_int32_t
      integer(c_int32_t), value :: copies, result
    end subroutine
    integer(c_intptr_t) function recorder_word(i) bind(C, name='recorder_word')
      import :: c_intptr_t, c_int32_t
      integer(c_int32_t), value :: i
    end function
    integer(c_int32_t) function recorder_copy(i) bind(C, name='recorder_copy')
      import :: c_int32_t
      integer(c_int32_t), value :: i
    end function
  end interface
  integer, external :: sfstart, sfgnvars_byname, sfn2indices
  character(len=:), allocatable :: big
  integer(c_int64_t) :: lengths(4), n
  integer :: access, id, nvars, vars(2), types(2), count, t, result

  lengths = (/ 0_c_int64_t, 2_c_int64_t**32 + 7, 2_c_int64_t**31 + 5, 2_c_int64_t**32 /)
  allocate(character(len=2_c_int64_t**32 + 8) :: big)

  do t = 1, 4
    n = lengths(t)
    ! SFSTART: a1 a2 len1 h1.
    access = 3
    call recorder_reset(4, -7)
    result = sfstart(big(1:n), access)
    if (result /= -7) stop 1
    if (recorder_word(0) /= loc(big)) stop 2
    if (recorder_word(1) /= loc(access)) stop 3
    if (int(recorder_copy(2), c_int64_t) /= low32(n)) stop 4
    if (recorder_word(3) /= n) stop 5

    ! SFGNVARS_BYNAME: a1 a2 len1 a3 h1.
    call recorder_reset(4, 2147483647)
    result = sfgnvars_byname(id, big(1:n), nvars)
    if (result /= 2147483647) stop 6
    if (recorder_word(0) /= loc(id)) stop 7
    if (recorder_word(1) /= loc(big)) stop 7
    if (recorder_word(3) /= loc(nvars)) stop 8
    if (recorder_word(4) /= n) stop 8

    ! SFN2INDICES: a1 a2 len1 a3 a4 a5 h1.
    call recorder_reset(4, -2147483647 - 1)
    result = sfn2indices(id, big(1:n), vars, types, count)
    if (result /= -2147483647 - 1) stop 9
    if (recorder_word(3) /= loc(vars)) stop 10
    if (recorder_word(4) /= loc(types)) stop 10
    if (recorder_word(5) /= loc(count)) stop 11
    if (recorder_word(6) /= n) stop 11
    if (int(recorder_copy(2), c_int64_t) /= low32(n)) stop 12
  end do

contains

  ! The low 32 bits of n as a signed 32-bit value.
  integer(c_int64_t) function low32(n)
    integer(c_int64_t), intent(in) :: n
    low32 = modulo(n, 2_c_int64_t**32)
    if (low32 >= 2_c_int64_t**31) low32 = low32 - 2_c_int64_t**32
  end function
end program record_lengths
